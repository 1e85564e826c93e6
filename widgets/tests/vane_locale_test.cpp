/*
 * Tests how VaneLocale turns a locale name into a three-letter language code. A built-in table is
 * matched with exact case and falls back to "enu"; Portuguese is split by country, and Chinese is
 * decided by the first entry of the AppleLanguages setting. Rows that the application adds with
 * setLanguageMap replace or extend the table. Also tests two tool-tip helpers, one that escapes
 * text into a pre-formatted HTML paragraph and one that makes plain text appear exactly as typed.
 */
#include "testing/support/gui/gui_test.h"
#include "widgets/vane_locale.h"

#include <gtest/gtest.h>

#include <QSettings>

namespace {

struct LocaleCase {
    const char *locale;
    const char *language;
};

// Checks every locale against its expected code, tagging each failure with the locale.
void expectLanguages(const std::initializer_list<LocaleCase> &cases) {
    for (const LocaleCase &c : cases) {
        EXPECT_EQ(VaneLocale::getInstance().getLanguageByLocale(QString::fromLatin1(c.locale)),
                  QString::fromLatin1(c.language))
            << c.locale;
    }
}

// These expectations assume the built-in table; the rows set by setLanguageMap further down stay
// in the single instance for the rest of the process.
TEST(VaneLocale, BuiltInTableAndPortugueseRules) {
    expectLanguages({
        {"en_us", "enu"},
        {"ja_jp", "jpn"},
        {"de_de", "deu"},
        {"ko_kr", "krn"},
        {"fr_ca", "fra"},
        {"it_it", "ita"},
        {"es_mx", "esn"},
        {"ru_ru", "rus"},
        {"da_dk", "dan"},
        {"no_no", "nor"},
        {"nb_no", "nor"},
        {"nn_no", "nor"},
        {"sv_se", "sve"},
        {"nl_be", "nld"},
        {"pl_pl", "plk"},
        {"hu_hu", "hun"},
        {"tr_tr", "trk"},
        {"cs_cz", "csy"},
        {"en", "enu"},
        // No row: the default.
        {"th_th", "enu"},
        {"", "enu"},
        // Compared exactly: upper case is not found.
        {"DE_DE", "enu"},
        {"pt", "ptg"},
        {"pt_pt", "ptg"},
        {"pt_br", "ptb"},
        {"pt_ao", "ptb"},
    });
    // Any Portuguese country other than Portugal maps to "ptb", as pt_ao above also shows.
    EXPECT_EQ(VaneLocale::getInstance().getPortugueseLanguage(QStringLiteral("pt_pt")),
              QStringLiteral("ptg"));
    EXPECT_EQ(VaneLocale::getInstance().getPortugueseLanguage(QStringLiteral("pt_br")),
              QStringLiteral("ptb"));
}

TEST(VaneLocale, ChineseFollowsTheFirstPreferredLanguage) {
    // The lookup reads real QSettings, so the test first makes sure the settings file lies under
    // the test's own folder.
    ASSERT_TRUE(QSettings().fileName().startsWith(vanegui::settingsFolder()))
        << "the test's settings must stay out of the user's";
    struct Case {
        const char *name;
        QVariant preferred; // invalid: the setting is absent
        const char *language;
    };
    const Case cases[] = {
        {"simplified first", QStringList{"zh-Hans-CN", "en-US"}, "chs"},
        {"traditional first", QStringList{"zh-Hant-TW", "zh-Hans-CN"}, "cht"},
        {"english first", QStringList{"en-US", "zh-Hans-CN"}, "cht"},
        {"absent", QVariant(), "cht"},
        {"empty", QStringList{}, "cht"},
    };
    // Only a list whose first entry is simplified Chinese gives "chs"; any other first entry, an
    // empty list or no setting at all gives "cht".
    for (const Case &c : cases) {
        {
            // The settings object is closed at the end of this block, so the written value is
            // stored before the lookup reads it.
            QSettings settings;
            if (c.preferred.isValid()) {
                settings.setValue(QStringLiteral("AppleLanguages"), c.preferred);
            } else {
                settings.remove(QStringLiteral("AppleLanguages"));
            }
        }
        // The country part plays no role.
        for (const char *locale : {"zh_cn", "zh_tw", "zh"}) {
            EXPECT_EQ(VaneLocale::getInstance().getLanguageByLocale(QString::fromLatin1(locale)),
                      QString::fromLatin1(c.language))
                << c.name << " " << locale;
        }
    }
    // The setting is removed afterwards so later tests start without it.
    QSettings().remove(QStringLiteral("AppleLanguages"));
}

TEST(VaneLocale, TheApplicationsRowsReplaceAndExtendTheTable) {
    VaneLocale &locale = VaneLocale::getInstance();
    // A row is keyed by the language part alone, so "de" covers both de_de and de_at, and the
    // built-in rows still answer for en_us and pt_br.
    locale.setLanguageMap(QStringLiteral("de"), QStringLiteral("ger"));
    locale.setLanguageMap(QStringLiteral("fr"), QStringLiteral("fre"));
    locale.setLanguageMap(QStringLiteral("es"), QStringLiteral("spn"));
    locale.setLanguageMap(QStringLiteral("th"), QStringLiteral("tha"));
    expectLanguages({{"de_de", "ger"},
                     {"de_at", "ger"},
                     {"fr_fr", "fre"},
                     {"es_es", "spn"},
                     {"th_th", "tha"},
                     {"en_us", "enu"},
                     {"pt_br", "ptb"}});
}

TEST(ToolTipText, EscapesMarkupAndKeepsLineBreaksAndBlanks) {
    // <, >, & and " become entities and a newline becomes <br>; white-space:pre keeps the runs of
    // blanks that HTML would otherwise collapse.
    EXPECT_EQ(getHtmlEscapedStringForToolTip(QStringLiteral("a <b> & \"c\"\n  two  spaces")),
              QStringLiteral("<p style='white-space:pre'>a &lt;b&gt; &amp; &quot;c&quot;<br>"
                             "  two  spaces</p>"));
    // Empty input still gives the wrapping paragraph.
    EXPECT_EQ(getHtmlEscapedStringForToolTip(QString()),
              QStringLiteral("<p style='white-space:pre'></p>"));
}

TEST(ToolTipText, PlainTextToolTipShowsTheTextAsTyped) {
    const struct {
        const char *typed;
        bool unchanged; // Qt already shows it as it stands
    } cases[] = {
        {"<b>Bold</b>", false},
        {"<i>", false},
        {"  <b>x</b>  two  blanks\nsecond <i> line", false},
        {"&lt;b&gt;", false},
        {"a & b", true},
        {"first line\n<b>x</b>", true},
        {"", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.typed);
        const QString typed = QString::fromLatin1(c.typed);
        // toolTipAsShown gives the text as Qt would display the tip, so the first check holds
        // whether or not the helper changed the text.
        const QString tip = getToolTipForPlainText(typed);
        EXPECT_EQ(vanegui::toolTipAsShown(tip).toStdString(), typed.toStdString());
        // In the unchanged cases the helper returns the text as it stands; in the others it must
        // change the text for Qt to show it as typed.
        EXPECT_EQ(tip == typed, c.unchanged);
    }
}

} // namespace
