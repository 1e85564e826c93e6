/*
 * Checks StrTable, the compiled table of UI texts: each row id has a key in ktab and an English
 * text in stab, LookupStrID maps a key to its id and LoadStr returns a row's text through any
 * installed translation. readDataFile reads the tab-separated data file the table is built from
 * and fills in the build settings, so the first test can compare the compiled table with the file
 * row by row. The other tests pin single texts, case-insensitive lookup, the empty text for
 * numbers outside the table and translation at call time. InitStrTable runs once for the suite
 * before any lookup.
 */
#include "ui-agent/common/str_table.h"

#include <cctype>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <QCoreApplication>
#include <QTranslator>
#include <gtest/gtest.h>

namespace {

// The no-break space that several texts carry, most of them at the end.
const QString kNbsp = QString(QChar(0x00A0));

class StrTableTest : public ::testing::Test {
protected:
    // Runs once before the suite's first test, so every lookup and load sees a filled table.
    static void SetUpTestSuite() { StrTable::InitStrTable(); }
};

// One data-file line: id, key and text.
struct DataRow {
    int id;
    std::string key;
    std::string text;
};

// The rows as the data file holds them, with the build settings filled in
// the way the generator fills them.
std::vector<DataRow> readDataFile() {
    // If the file cannot be opened, the loop reads nothing and the first test fails on the row
    // count.
    std::ifstream in(VANE_CATALOGUE_FILE);
    std::vector<DataRow> rows;
    std::string line;
    while (std::getline(in, line)) {
        // Blank lines and lines starting with '#' carry no row.
        if (line.empty() || line[0] == '#') {
            continue;
        }
        // A line is id, tab, key, tab, text; the text is the rest of the line. For
        // "17\tbtn_ok\tOK" this gives id 17, key "btn_ok", text "OK"; stoi throws on an id that is
        // not a number.
        const size_t tab1 = line.find('\t');
        const size_t tab2 = line.find('\t', tab1 + 1);
        DataRow row{std::stoi(line.substr(0, tab1)), line.substr(tab1 + 1, tab2 - tab1 - 1),
                    line.substr(tab2 + 1)};
        for (const auto &[token, value] :
             {std::pair<std::string, std::string>{"@SHORT_LINK_HOST@", VANE_SHORT_LINK_HOST},
              {"@CODEC_STATS_HOST@", VANE_CODEC_STATS_HOST}}) {
            // Every occurrence is replaced; resuming after the inserted value keeps a value that
            // contains its token from being expanded again.
            for (size_t at = row.text.find(token); at != std::string::npos;
                 at = row.text.find(token, at)) {
                row.text.replace(at, token.size(), value);
                at += value.size();
            }
        }
        rows.push_back(row);
    }
    return rows;
}

} // namespace

TEST_F(StrTableTest, DataFileHoldsEveryRowOnceAndTheBuildCompiledItByteForByte) {
    const std::vector<DataRow> rows = readDataFile();
    // One row per id, and rows[id] must hold that id, so the file is in id order with no gaps.
    ASSERT_EQ(rows.size(), size_t(StrTable::kRowCount));
    std::set<std::string> lowerKeys;
    for (int id = 0; id < StrTable::kRowCount; ++id) {
        const DataRow &row = rows[size_t(id)];
        ASSERT_EQ(row.id, id);
        // Keys are compared lowercased because LookupStrID ignores case; two keys differing only
        // in case would collide there.
        std::string lower = row.key;
        for (char &c : lower) {
            c = char(std::tolower(static_cast<unsigned char>(c)));
        }
        EXPECT_TRUE(lowerKeys.insert(lower).second) << "key repeats: " << row.key;
        // The compiled key and text equal the file's byte for byte.
        EXPECT_EQ(std::string(StrTable::ktab[id]), row.key) << id;
        EXPECT_EQ(std::string(StrTable::stab[id]), row.text) << id;
        // Texts hold no backslash escapes, and any '@' left would be a setting token the build did
        // not fill.
        EXPECT_EQ(row.text.find('\\'), std::string::npos) << id;
        EXPECT_EQ(row.text.find('@'), std::string::npos) << "unfilled setting in " << id;
    }
}

TEST_F(StrTableTest, RowsKeepTheirExactTexts) {
    const std::string shortLinks = std::string("https://") + VANE_SHORT_LINK_HOST;
    // A null text marks a case that checks only the key.
    const struct {
        int id;
        const char *key;
        QString text;
    } cases[] = {
        {0, "act_about", "About"},
        {9, "app_name", "Norvane Halcyra Agent"},
        {12, "btn_cancel", "Cancel"},
        {17, "btn_ok", "OK"},
        {28, "colon", ":"},
        // The six texts with a no-break space, five of them at the end.
        {72, "desc_exit_app", "Closing this application will not stop the backup service." + kNbsp},
        {101, "desc_status_error", "Error" + kNbsp},
        {106, "desc_status_restore", "Restoring..." + kNbsp},
        {116, "desc_wizard_connecting", "Connecting to server..." + kNbsp},
        {156, "err_query_service_failed",
         "The service cannot be activated normally. Please reboot your device and try again. If "
         "the problem "
         "remains, please contact Norvane Technical Support." +
             kNbsp},
        {1118, "qhm_webapi_error_task_q_reach_max",
         "Too many devices" + kNbsp +
             "are performing backup verification at the same time. Please try again later."},
        // Placeholders and the "%s" that error texts turn into "%1".
        {174, "err_user_no_privilege_v2",
         "You don't have enough permissions to use the backup agent. Contact the system "
         "administrator for "
         "assistance. (%s)"},
        {212, "msg_ssl_hostname_error",
         "The connection to %1 is not secured by certificate %2. Please sign in via a domain that "
         "%2 is issued to."},
        {887, "task_start", "The backup task {task} has started."},
        {305, "n_days_ago", "{0} days ago"},
        // Links: short links on the configured host, attributes as given
        // (typos such as target "blank" included), settings addresses as they are.
        {205, "mac_summary_kext_enable_detail",
         QString::fromStdString("More information can be found in <a href=\"" + shortLinks +
                                "/8dlay\">this article</a>.")},
        {708, "pc_shadow_not_found",
         QString::fromStdString(
             "<a href=\"" + shortLinks +
             "/xzk9k\" class=\"link-font\" target=\"blank\">Previous snapshots of {volume_name} "
             "not found.</a> Start to perform full backup of the device.")},
        {202, "mac_kext_enable_intel",
         "Go to <a href=\"x-apple.systempreferences:com.apple.preference.security?General\" "
         "class=\"link-font\" "
         "target=\"_blank\"><b>System Preferences</b> > <b>Security & Privacy</b></a> to enable "
         "them."},
        {925, "verification_img_mount_test_failed",
         "The backup version is corrupted due to an error on the source disk. Run \"chkdsk\" and "
         "then try to back "
         "up again. The next backup will be a full backup."},
        {919, "verification_activate_codec_error",
         QString::fromStdString(
             std::string("Unable to activate codec for the verification task {task}. Please "
                         "make sure your DNS server can resolve ") +
             VANE_CODEC_STATS_HOST + ".")},
        // Typos are part of the keys translators were given.
        {241, "wizard_fda_before_13_desc",
         "Your are using Halcyra on before macOS 13. If you want to backup your external devices "
         "on Mac, you need "
         "to allow Full Disk Access before you back up."},
        {689, "pc_exec_script_server_can_not_access",
         "Failed to access pre-freeze/post-thaw script file on the _DEPOTRA_."},
        {269, "Retention_tab_title", QString()},
        {585, "internal_error",
         "An unknown internal error occurred. Please contact Norvane Technical Support."},
        {1317, "event_log_off", "signing out"},
        {1318, "event_screen_lock", "screen locked"},
        {1319, "event_startup", "startup"},
        {1320, "event_unknown", "unknown type of event"},
    };
    // Every case checks its key, and its text unless null.
    for (const auto &c : cases) {
        EXPECT_STREQ(StrTable::ktab[c.id], c.key) << c.id;
        if (!c.text.isNull()) {
            EXPECT_EQ(StrTable::LoadStr(c.id), c.text) << c.id;
        }
    }
    // The no-break space is really the last character, not lost to trimming.
    EXPECT_TRUE(StrTable::LoadStr(101).endsWith(QChar(0x00A0)));
}

// Keys match whole and ignoring case; a trailing space, a prefix, an unknown key and an empty key
// all give -1.
TEST_F(StrTableTest, LookupIgnoresCaseAndAnswersMinusOneForUnknownKeys) {
    const struct {
        const char *key;
        int id;
    } cases[] = {
        {"btn_ok", 17},
        {"BTN_OK", 17},
        {"retention_tab_title", 269},
        {"Retention_tab_title", 269},
        {"act_about", 0},
        {"event_unknown", 1320},
        {"no_such_key", -1},
        {"", -1},
        {"btn_ok ", -1},
        {"btn", -1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(StrTable::LookupStrID(QString::fromUtf8(c.key)), c.id) << c.key;
    }
}

// Both -1 and kRowCount, the first number past the last row, are outside the table.
TEST_F(StrTableTest, NumbersOutsideTheTableGiveAnEmptyText) {
    EXPECT_TRUE(StrTable::LoadStr(-1).isEmpty());
    EXPECT_TRUE(StrTable::LoadStr(StrTable::kRowCount).isEmpty());
}

TEST_F(StrTableTest, InstalledTranslationReplacesItsRowsAndLeavesTheOthersEnglish) {
    // Loads a translation from the application's resources, then reads rows through it.
    QTranslator translator;
    // The way start-up loads a language: ":/" + code + ".qm" from the resources.
    ASSERT_TRUE(translator.load(QStringLiteral(":/ger.qm"), QString(), QString(), QString()));
    ASSERT_FALSE(translator.isEmpty());
    ASSERT_TRUE(QCoreApplication::installTranslator(&translator));

    EXPECT_EQ(StrTable::LoadStr(17), QStringLiteral("Einverstanden"));
    // A translation may hold a newline, and it is returned as it stands.
    EXPECT_EQ(StrTable::LoadStr(3), QStringLiteral("Verbindung\nbearbeiten"));
    // A UTF-8 escaped translation holding a tab is returned unchanged.
    EXPECT_EQ(StrTable::LoadStr(0), QString::fromUtf8("\xC3\x9C"
                                                      "ber\tdiese App"));
    // Found by its UTF-8 source text, no-break space included.
    EXPECT_EQ(StrTable::LoadStr(101), "Fehler" + kNbsp);
    // Row 12 has no translation here, so it stays English.
    EXPECT_EQ(StrTable::LoadStr(12), QStringLiteral("Cancel"));

    QCoreApplication::removeTranslator(&translator);
    // Nothing is cached: the next call is English again.
    EXPECT_EQ(StrTable::LoadStr(17), QStringLiteral("OK"));
}
