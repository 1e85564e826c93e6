#pragma once

#include <QMap>
#include <QString>

// Maps the system locale to the three-letter code of an interface language
// (translation file, help pages, help query).
class VaneLocale {
public:
    static VaneLocale &getInstance();

    QString getDefaultLanguage() const;
    // locale: lower case, such as "pt_br".
    QString getLanguageByLocale(const QString &locale) const;
    void setLanguageMap(QString locale, QString language);
    QString getPortugueseLanguage(const QString &locale) const;
    // Decided by the user's preferred languages; the argument plays no role.
    QString getChineseLanguage(const QString &locale) const;

    void resetForTest();

private:
    VaneLocale();
    QMap<QString, QString> m_languages;
    QString m_defaultLanguage;
};

// Plain text as tool-tip markup that keeps its blanks and line breaks.
QString getHtmlEscapedStringForToolTip(const QString &text);

// The tool tip that shows a plain text (a name from the server, a path the
// user typed) as typed. Qt draws a tool tip as markup whenever
// Qt::mightBeRichText says so, so such a text is given as escaped markup;
// any other text is returned unchanged, since Qt already shows it literally.
QString getToolTipForPlainText(const QString &text);
