#pragma once

#include <QMap>
#include <QString>

#include <vector>

// Named style-sheet sections read from the host's style files. Widgets ask
// for their section at construction, normally in its DPI-scaled form.
class StyleManager {
public:
    static StyleManager &getInstance();

    // Needs the image catalogue's folders (ImageManager::initialize) first.
    void initialize(const std::vector<QString> &files);
    QString getStyleSheet(const QString &name, bool unscaled = false) const;

    void resetForTest() { m_sections.clear(); }

private:
    StyleManager() = default;
    QMap<QString, QString> m_sections;
};

QString getStyleSheet(const char *name, bool unscaled = false);
QString getStyleSheet(const QString &name, bool unscaled = false);
