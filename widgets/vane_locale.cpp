/*
 * Maps a lower-case locale name to a three-letter language code. The part before the first
 * underscore is looked up in a table, with two exceptions: Portuguese is told apart by region, and
 * Chinese follows the user's preferred languages from settings. Unknown languages give "enu". Two
 * helpers turn plain text into tool-tip markup.
 */
#include "widgets/vane_locale.h"

#include <QLocale>
#include <QSettings>
#include <QStringList>
#include <QTextDocument>

namespace {

const QMap<QString, QString> &builtInLanguages() {
    static const QMap<QString, QString> table = {
        {"en", "enu"}, {"ja", "jpn"}, {"de", "deu"}, {"ko", "krn"}, {"fr", "fra"}, {"it", "ita"},
        {"es", "esn"}, {"ru", "rus"}, {"da", "dan"}, {"no", "nor"}, {"nb", "nor"}, {"nn", "nor"},
        {"sv", "sve"}, {"nl", "nld"}, {"pl", "plk"}, {"hu", "hun"}, {"tr", "trk"}, {"cs", "csy"},
    };
    return table;
}

} // namespace

VaneLocale::VaneLocale() : m_languages(builtInLanguages()), m_defaultLanguage("enu") {}

VaneLocale &VaneLocale::getInstance() {
    static VaneLocale instance;
    return instance;
}

void VaneLocale::resetForTest() {
    // Drops any entries added by setLanguageMap; the default language stays.
    m_languages = builtInLanguages();
}

QString VaneLocale::getDefaultLanguage() const {
    return getLanguageByLocale(QLocale::system().name().toLower());
}

QString VaneLocale::getLanguageByLocale(const QString &locale) const {
    const QString language = locale.section(QLatin1Char('_'), 0, 0);
    if (language == QLatin1String("pt")) {
        return getPortugueseLanguage(locale);
    }
    if (language == QLatin1String("zh")) {
        return getChineseLanguage(locale);
    }
    // Example: "de_at" looks up "de" and gives "deu"; "xx" is not in the table and gives "enu".
    return m_languages.value(language, m_defaultLanguage);
}

void VaneLocale::setLanguageMap(QString locale, QString language) {
    m_languages.insert(locale, language);
}

QString VaneLocale::getPortugueseLanguage(const QString &locale) const {
    // So "pt_br", and any other region, gives "ptb".
    if (locale == QLatin1String("pt") || locale == QLatin1String("pt_pt")) {
        return QStringLiteral("ptg");
    }
    return QStringLiteral("ptb");
}

QString VaneLocale::getChineseLanguage(const QString &) const {
    // Read from the application's default QSettings. A missing key gives "cht", and only a first
    // entry containing "zh-Hans" gives "chs".
    const QVariant preferred = QSettings().value(QStringLiteral("AppleLanguages"));
    if (!preferred.isValid()) {
        return QStringLiteral("cht");
    }
    const QStringList languages = preferred.toStringList();
    if (!languages.isEmpty() && languages.first().contains(QLatin1String("zh-Hans"))) {
        return QStringLiteral("chs");
    }
    return QStringLiteral("cht");
}

QString getHtmlEscapedStringForToolTip(const QString &text) {
    QString markup = text.toHtmlEscaped();
    // The text is escaped first so that the inserted br tags stay markup: "a<b\nc" becomes
    // "a&lt;b<br>c".
    markup.replace(QLatin1Char('\n'), QLatin1String("<br>"));
    return QStringLiteral("<p style='white-space:pre'>") + markup + QStringLiteral("</p>");
}

QString getToolTipForPlainText(const QString &text) {
    return Qt::mightBeRichText(text) ? getHtmlEscapedStringForToolTip(text) : text;
}
