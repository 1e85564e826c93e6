/*
 * Joins the given style files into one text, puts the image folders in place of their
 * placeholders, strips comments, and splits the text into named sections at marker lines such as
 * "== name ==". ImageManager must be initialized first, because its folder getters abort
 * otherwise. getStyleSheet returns a section, passed through DPIinfo's scaling unless unscaled is
 * set.
 */
#include "widgets/style_manager.h"

#include "widgets/debug_message.h"
#include "widgets/dpi_info.h"
#include "widgets/image_manager.h"
#include "widgets/placeholder_shade.h"

#include <QFile>
#include <QRegularExpression>
#include <QTextStream>

namespace {

bool isSectionMarker(const QString &line) {
    return line.startsWith(QLatin1String("==")) && line.endsWith(QLatin1String("=="));
}

QString sectionName(QString marker) {
    // Example: "== main window ==" becomes "mainwindow".
    return marker.remove(QLatin1Char('=')).remove(QLatin1Char(' '));
}

} // namespace

StyleManager &StyleManager::getInstance() {
    static StyleManager instance;
    return instance;
}

void StyleManager::initialize(const std::vector<QString> &files) {
    PlaceholderShade::install();
    QString text;
    for (const QString &path : files) {
        QFile file(path);
        // A missing file is skipped with a warning. A file that exists but cannot be opened still
        // adds its newline.
        if (!file.exists()) {
            qCWarning(debug_message) << "file" << path << "not exist";
            continue;
        }
        if (file.open(QIODevice::ReadOnly | QIODevice::Text)) {
            text += QString::fromUtf8(file.readAll());
        }
        // The newline keeps the last line of one file from joining the first line of the next.
        text += QLatin1Char('\n');
    }

    // The longer placeholder first, or "IMG_LOC" would break "TMPIMG_LOC".
    const ImageManager &images = ImageManager::getInstance();
    text.replace(QLatin1String("TMPIMG_LOC"), images.getTempImageFolder());
    text.replace(QLatin1String("IMG_LOC"), images.getImageFolder());

    // Lazy matching ends each block comment at its first closing mark, so the text between two
    // comments survives, and DotMatchesEverything lets a comment span lines.
    static const QRegularExpression blockComment(QStringLiteral("/\\*.*\\*/"),
                                                 QRegularExpression::DotMatchesEverythingOption |
                                                     QRegularExpression::InvertedGreedinessOption);
    // The match takes the newline with it, so "a // x\nb" becomes "a b" on one line.
    static const QRegularExpression lineComment(QStringLiteral("//.*\\n"),
                                                QRegularExpression::InvertedGreedinessOption);
    text.remove(blockComment);
    text.remove(lineComment);

    QString name;
    QString section;
    QTextStream lines(&text, QIODevice::ReadOnly);
    QString line;
    while (lines.readLineInto(&line)) {
        if (isSectionMarker(line)) {
            // A nameless marker keeps the text, which then opens the next section.
            if (!name.isEmpty()) {
                // A later section with the same name replaces the earlier one.
                m_sections.insert(name, section);
                name.clear();
                section.clear();
            }
            name = sectionName(line);
        } else {
            // Each line is preceded by a newline, so every section starts with an empty line.
            section += QLatin1Char('\n');
            section += line;
        }
    }
    if (!name.isEmpty()) {
        m_sections.insert(name, section);
    }
}

QString StyleManager::getStyleSheet(const QString &name, bool unscaled) const {
    const auto it = m_sections.constFind(name);
    if (it == m_sections.constEnd()) {
        qCWarning(debug_message) << "Cannot find stylesheet" << name;
        return QString();
    }
    // Example: getStyleSheet("x", true) returns the section exactly as read, with no DPI scaling.
    return unscaled ? it.value() : DPIinfo::getInstance().getScaledStyleSheet(it.value());
}

QString getStyleSheet(const char *name, bool unscaled) {
    return StyleManager::getInstance().getStyleSheet(QString::fromUtf8(name), unscaled);
}

QString getStyleSheet(const QString &name, bool unscaled) {
    return StyleManager::getInstance().getStyleSheet(name, unscaled);
}
