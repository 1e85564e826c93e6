/*
 * Checks how event records become sentences and table rows. toEventString renders a record's type
 * and its JSON event either as plain text or as rich text, where values are coloured, catalogue
 * help links are kept and the text is cut to the column width; toEventToolTip renders the tool
 * tip. EventTableWidget turns records into rows. Local helpers reduce rich text to what Qt lays
 * out (visible, linkTargets) or pull out the coloured spans (colouredValues), and WarningCapture
 * collects the warning lines of the log. EventTextTest loads the string table and sets UTC once
 * per suite, and resets the DPI override after each test. EventTableWidgetTest adds a widget and
 * its two tables.
 */
#include "ui-agent/event-table-widget/event_table_widget.h"

#include <cstdlib>
#include <ctime>
#include <memory>
#include <ostream>
#include <set>

#include <QApplication>
#include <QDateTime>
#include <QFont>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QRegularExpression>
#include <QTableWidget>
#include <QTextBlock>
#include <QTextDocument>
#include <QTranslator>
#include <gtest/gtest.h>

#include "testing/support/log_capture.h"
#include "ui-agent/common/placeholder_helpers.h"
#include "ui-agent/common/str_table.h"
#include "ui-agent/event-table-widget/log_type_table.h"
#include "widgets/dpi_info.h"

// Failures print the texts, not their bytes.
static void PrintTo(const QString &text, std::ostream *out) {
    *out << '"' << text.toStdString() << '"';
}

namespace {

// VANE_SHORT_LINK_HOST is pasted next to a literal, so it must expand to a string literal; every
// catalogue link target checked below starts with this prefix.
const QString kLinkHost = QStringLiteral("https://" VANE_SHORT_LINK_HOST);

// The warnings the event table wrote to the application's log while it lived.
class WarningCapture {
public:
    // Keeps each log line that contains a warning tag, cut so that it starts at the tag, dropping
    // anything logged before it on that line.
    QStringList lines() const {
        QStringList warnings;
        for (const QString &line : QString::fromStdString(m_log.text()).split(QLatin1Char('\n'))) {
            const int at = line.indexOf(QStringLiteral("[WARNING] "));
            if (at >= 0) {
                warnings.append(line.mid(at));
            }
        }
        return warnings;
    }

private:
    vanetest::LogCapture m_log;
};

// The type is cast to LogType without any check, so numbers outside the known set reach the
// renderer. The event is stored as UTF-8 bytes with an explicit length.
LogData entry(int type, const QString &event = QString(), int id = 1, uint64_t time = 0) {
    LogData log;
    log.id = id;
    log.time = time;
    log.type = vanenvk::LogType(type);
    const QByteArray utf8 = event.toUtf8();
    log.event.assign(utf8.constData(), size_t(utf8.size()));
    return log;
}

// What a reader sees of a rich text.
QString visible(const QString &html) {
    // The text is parsed as HTML, so tags drop out and entities are decoded; comparing visible
    // forms ignores markup differences between two renderings.
    QTextDocument document;
    document.setHtml(html);
    return document.toPlainText();
}

// The values the rich text colours, in order.
QStringList colouredValues(const QString &html) {
    // The pattern requires this exact style text with one blank, and its lazy group keeps
    // neighbouring spans apart. Each capture is raw markup, with entities not decoded.
    static const QRegularExpression span(
        QStringLiteral("<span style=\"color: #0086E6\">(.*?)</span>"));
    QStringList values;
    for (auto it = span.globalMatch(html); it.hasNext();) {
        values.append(it.next().captured(1));
    }
    return values;
}

// Every link target of a rich text as Qt lays it out.
QStringList linkTargets(const QString &html) {
    QTextDocument document;
    document.setHtml(html);
    QStringList targets;
    // Walks every fragment of every block; a target is listed once, in order of first appearance.
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QString href = it.fragment().charFormat().anchorHref();
            if (!href.isEmpty() && !targets.contains(href)) {
                targets.append(href);
            }
        }
    }
    return targets;
}

QString catalogueText(const char *key) {
    // Looks up the current text for the key, so an installed translator changes what comes back.
    return StrTable::LoadStr(StrTable::LookupStrID(QString::fromLatin1(key)));
}

class EventTextTest : public ::testing::Test {
protected:
    // TZ=UTC followed by tzset makes local time equal UTC, so time 1700000000 formats as
    // 2023-11-14 22:13:20 in the row test.
    static void SetUpTestSuite() {
        StrTable::InitStrTable();
        setenv("TZ", "UTC", 1);
        tzset();
    }
    // Undoes any DPI override after every test, so a noEliding call in one test does not change
    // the widths used in the next.
    void TearDown() override { DPIinfo::getInstance().resetForTest(); }
    // A width no text of the catalogue reaches, so rich texts are not cut.
    static void noEliding() { DPIinfo::getInstance().overrideForTest(50.0, 1.0); }

    QFont m_font;
};

// The types that have a text, as the product lists them.
std::set<int> typesWithText() {
    // Each part is either a single type or an inclusive range: "1101-1104" adds 1101 to 1104, and
    // "1000" splits into a single bound, so first equals last.
    const char *list = "1000, 1101-1104, 1108, 1115, 1124, 1132-1133, 1137, 1145, 1201-1204, "
                       "1208, 1553, 1556, 1701-1716, 1780, 1802-1805, 4005-4006, 4016, 5001, "
                       "5017, 6003-6006, 6011, 6015-6021, 7001-7007, 7009-7014, 7016, 7019-7021, "
                       "7031, 7035-7055, 7057-7083, 7085-7101, 7104-7106, 8001-8006";
    std::set<int> types;
    // The parts must be separated by exactly a comma and a blank.
    for (const QString &part : QString::fromLatin1(list).split(QStringLiteral(", "))) {
        const QStringList bounds = part.split(QLatin1Char('-'));
        const int first = bounds.first().toInt();
        const int last = bounds.last().toInt();
        for (int t = first; t <= last; ++t) {
            types.insert(t);
        }
    }
    return types;
}

// An event that carries every parameter any text reads, as text.
const char *const kFullEvent =
    R"({"task_name":"Daily","destination":"/Users/ann/Restore","trigger_event":1,)"
    R"("share":"backup","server_ip":"10.0.0.2","username":"ann","path":"/Users/ann/a.txt",)"
    R"("parent_path":"/Users/ann","error_code":"5","volume_name":"Macintosh HD","cbt":true,)"
    R"("interval_start":"100","interval_end":"200","script_result_path":"/tmp/pre.sh",)"
    R"("exit_code":"1","lower_bound_value":"8","lower_bound_unit":"GB","image_name":"img1",)"
    R"("mount_path":"/Volumes/X","inode_number":"77","device_name":"mac"})";

// Renders every four-digit type. For a listed type, the catalogue text is split at its
// placeholders and each fixed piece must be found in the plain text in order, each search starting
// after the previous match. For example, "The backup task {task} has started." gives "The backup
// task " and " has started.", and both are found in order in "The backup task Daily has started.".
TEST_F(EventTextTest, ExactlyTheListedTypesHaveTheirKeysTextAndEveryOtherWarnsOnce) {
    const std::set<int> known = typesWithText();
    // Checks the parsed list first, so a mistake in the list fails here rather than as wrong
    // texts.
    ASSERT_EQ(known.size(), 149u);
    // A placeholder is either a braced name or a percent sign followed by one digit.
    static const QRegularExpression placeholder(QStringLiteral("\\{[^}]*\\}|%\\d"));
    int withText = 0;
    WarningCapture capture;
    QStringList expectedWarnings;
    for (int type = 1000; type <= 9999; ++type) {
        const QString plain =
            toEventString(m_font, entry(type, QString::fromLatin1(kFullEvent)), false);
        if (known.count(type)) {
            ++withText;
            ASSERT_FALSE(plain.isEmpty()) << type;
            // The fixed words of the type's catalogue row, in order, around the values.
            const eventlog::LogTypeRow *row = eventlog::findLogType(type);
            ASSERT_NE(row, nullptr) << type;
            int from = 0;
            bool matchedAll = true;
            for (const QString &piece : catalogueText(row->catalogueKey).split(placeholder)) {
                const int at = plain.indexOf(piece, from);
                if (at < 0) {
                    matchedAll = false;
                    break;
                }
                from = at + int(piece.size());
            }
            EXPECT_TRUE(matchedAll) << type << ": " << plain.toStdString();
        } else {
            // An unlisted type must render empty and log exactly one warning, in the same order as
            // the loop.
            ASSERT_TRUE(plain.isEmpty()) << type;
            expectedWarnings.append(QStringLiteral("unknown log type: %1").arg(type));
        }
    }
    // One warning per unknown type, in order, and none for the others.
    const QStringList warnings = capture.lines();
    // An exact count also proves that listed types log no warning.
    ASSERT_EQ(warnings.size(), expectedWarnings.size());
    // The file name and line number in front of each warning are stripped before comparing; the
    // line number may be any number.
    static const QRegularExpression prefix(
        QStringLiteral("^\\[WARNING\\] event_table_widget\\.cpp \\(\\d+\\): "));
    for (int i = 0; i < warnings.size(); ++i) {
        QString line = warnings.at(i);
        ASSERT_TRUE(line.contains(prefix)) << line.toStdString();
        EXPECT_EQ(line.remove(prefix), expectedWarnings.at(i));
    }
    EXPECT_EQ(withText, 149);
}

// With an empty JSON object every value renders empty, so the expected sentence is the catalogue
// text with its placeholders deleted.
TEST_F(EventTextTest, EachTypeShowsTheTextOfItsOwnKey) {
    // One row of each range and form: the sentence must be the key's own.
    const struct {
        int type;
        const char *key;
    } rows[] = {{1000, "internal_error"},          {1101, "task_start"},
                {1201, "restore_start"},           {1704, "verification_create_images_error"},
                {5001, "log_connection"},          {6015, "path_restore_parent_not_exist"},
                {7003, "pc_take_snapshot_finish"}, {7006, "pc_take_snapshot_set_finish"},
                {7085, "pc_create_cache_volume"},  {7098, "pc_regular_full_backup"},
                {8006, "reason_data_corrupt"}};
    for (const auto &row : rows) {
        QString expected = catalogueText(row.key);
        expected.replace(QRegularExpression(QStringLiteral("\\{[^}]*\\}|%\\d")), QString());
        QString plain = toEventString(m_font, entry(row.type, QStringLiteral("{}")), false);
        EXPECT_EQ(plain, expected) << row.type;
    }
}

// The types include gaps inside listed ranges (1105 lies between 1104 and 1108) and numbers
// outside the four-digit range; a fresh capture per type gives exactly one warning each.
TEST_F(EventTextTest, UnknownTypeGivesEmptyTextInBothForms) {
    for (int type : {1105, 6007, 6012, 7008, 7056, 7084, 7102, 7103, 8007, 999, 10000}) {
        WarningCapture capture;
        EXPECT_TRUE(
            toEventString(m_font, entry(type, QString::fromLatin1(kFullEvent)), true).isEmpty());
        EXPECT_EQ(capture.lines().size(), 1) << type;
    }
}

// coloured holds the expected span contents, in order. richVisible defaults to a null string,
// which means the rich form reads like the plain one.
struct Quirk {
    const char *name;
    int type;
    const char *event;
    QString plain;
    QStringList coloured;
    // What the label reads where it differs from the plain text.
    QString richVisible = QString();
};

TEST_F(EventTextTest, QuirksOfSingleTypesInBothForms) {
    noEliding();
    const QString unknownError = catalogueText("internal_error");
    // The help link of 7004 wraps the whole sentence, so the values are coloured inside the link.
    const QString link7004 = QStringLiteral("<a href=\"") + kLinkHost +
                             QStringLiteral("/j0mzn\" class=\"link-font\" target=\"_blank\">");
    const QString fsck =
        QStringLiteral(" are defective. Follow <a href=\"") + kLinkHost +
        QStringLiteral(
            "/rcayn\" class=\"link-font\" target=\"blank\">these steps</a> to solve this issue.");
    // The singular form is derived from the plural by swapping " are " for " is ".
    const QString inode = QString(fsck).replace(QStringLiteral(" are "), QStringLiteral(" is "));
    // Traced cases: 1115 maps trigger_event 1, 2 and 3 to words, 0 or absent to "unknown type of
    // event", and 7 to an empty value. A number where text is expected gives an empty, still
    // coloured value. 7012 adds [CBT] only for JSON true. 7019 maps only the whole numbers 4106
    // and 4096; anything else, including the string "4096", falls back to the internal_error text.
    const Quirk quirks[] = {
        {"trigger 1",
         1115,
         R"({"task_name":"Daily","trigger_event":1})",
         "Backup task Daily has been triggered by event screen locked.",
         {"Daily", "screen locked"}},
        {"trigger 2",
         1115,
         R"({"task_name":"Daily","trigger_event":2})",
         "Backup task Daily has been triggered by event signing out.",
         {"Daily", "signing out"}},
        {"trigger 3",
         1115,
         R"({"task_name":"Daily","trigger_event":3})",
         "Backup task Daily has been triggered by event startup.",
         {"Daily", "startup"}},
        {"trigger 0",
         1115,
         R"({"task_name":"Daily","trigger_event":0})",
         "Backup task Daily has been triggered by event unknown type of event.",
         {"Daily", "unknown type of event"}},
        {"trigger absent",
         1115,
         R"({"task_name":"Daily"})",
         "Backup task Daily has been triggered by event unknown type of event.",
         {"Daily", "unknown type of event"}},
        {"trigger 7",
         1115,
         R"({"task_name":"Daily","trigger_event":7})",
         "Backup task Daily has been triggered by event .",
         {"Daily", ""}},
        {"restore reads destination",
         1201,
         R"({"task_name":"Daily","destination":"/Users/ann"})",
         "The restore task /Users/ann has started.",
         {"/Users/ann"}},
        {"number where text is expected",
         1101,
         R"({"task_name":5})",
         "The backup task  has started.",
         {""}},
        {"no event at all", 1000, "", catalogueText("internal_error"), {}},
        {"not a JSON object", 1101, "[\"Daily\"]", "The backup task  has started.", {""}},
        {"5001 fills %1 and %2",
         5001,
         R"({"server_ip":"10.0.0.2","username":"ann"})",
         "Connected to the server 10.0.0.2 via the account ann.",
         {"10.0.0.2", "ann"}},
        {"6018 string code",
         6018,
         R"({"path":"/a","error_code":"5"})",
         "Failed to restore path /a. Error code: 5",
         {"/a", "5"}},
        {"6018 number code",
         6018,
         R"({"path":"/a","error_code":5})",
         "Failed to restore path /a. Error code: ",
         {"/a", ""}},
        {"7012 cbt true",
         7012,
         R"({"volume_name":"Data","cbt":true})",
         "Starting to read and upload the volume content of Data. [CBT]",
         {"Data"}},
        {"7012 cbt 1",
         7012,
         R"({"volume_name":"Data","cbt":1})",
         "Starting to read and upload the volume content of Data.",
         {"Data"}},
        {"7012 cbt string",
         7012,
         R"({"volume_name":"Data","cbt":"true"})",
         "Starting to read and upload the volume content of Data.",
         {"Data"}},
        {"7012 cbt absent",
         7012,
         R"({"volume_name":"Data"})",
         "Starting to read and upload the volume content of Data.",
         {"Data"}},
        {"7019 4106",
         7019,
         R"({"error_code":4106})",
         "You are not authorized to use this service. (Reason:" +
             catalogueText("err_device_removed") + ")",
         {}},
        {"7019 4096",
         7019,
         R"({"error_code":4096})",
         "You are not authorized to use this service. (Reason:User not found.)",
         {}},
        {"7019 4096.5",
         7019,
         R"({"error_code":4096.5})",
         "You are not authorized to use this service. (Reason:" + unknownError + ")",
         {}},
        {"7019 as string",
         7019,
         R"({"error_code":"4096"})",
         "You are not authorized to use this service. (Reason:" + unknownError + ")",
         {}},
        {"7019 absent",
         7019,
         "{}",
         "You are not authorized to use this service. (Reason:" + unknownError + ")",
         {}},
        {"7019 4097",
         7019,
         R"({"error_code":4097})",
         "You are not authorized to use this service. (Reason:" + unknownError + ")",
         {}},
        {"7020 not coloured",
         7020,
         R"({"error_code":"42"})",
         "Failed to read the snapshot. Please check the disks of the device to rule out track "
         "error. (Error Code: 42)",
         {}},
        {"7004 values inside the link",
         7004,
         R"({"volume_name":"Data","error_code":"9"})",
         link7004 + "Failed to take a snapshot for Data. (Error Code: 9)</a>",
         {"Data", "9"}},
        {"7105 strings",
         7105,
         R"({"volume_name":"Data"})",
         "Some sectors of disk Data" + fsck,
         {"Data"}},
        {"7105 number: named plain, numbered rich",
         7105,
         R"({"volume_name":5})",
         "Some sectors of disk 5" + fsck,
         {""},
         "Some sectors of disk  are defective. Follow these steps to solve this issue."},
        {"7106 whole inode number",
         7106,
         R"({"inode_number":1234567,"volume_name":"Data"})",
         "File 1234567 on disk Data" + inode,
         {"1234567", "Data"}},
        {"7106 inode as text",
         7106,
         R"({"inode_number":"88","volume_name":"Data"})",
         "File 88 on disk Data" + inode,
         {"88", "Data"}},
        {"7044 whole numbers in full",
         7044,
         R"({"volume_name":"Data","interval_start":123456789,"interval_end":123456790})",
         "Data has a bad cluster in 123456789 - 123456790. The interval is skipped.",
         {"Data", "123456789", "123456790"}},
        {"7066 fractions in general format",
         7066,
         R"({"task_name":"T","lower_bound_value":8.5,"lower_bound_unit":"GB","x":true})",
         "Task T's free space of storage is under 8.5 GB for cached location.",
         {"T", "8.5", "GB"}},
        {"6015 without parent",
         6015,
         R"({"path":"/a/b"})",
         "Failed to create the restoration path /a/b because folder  does not exist.",
         {"/a/b", ""}},
        {"1704 ignores device_name",
         1704,
         R"({"device_name":"mac"})",
         "Failed to take screenshots for device .",
         {""}},
        {"7048 never names the script",
         7048,
         R"({"script_result_path":"/s.sh"})",
         "Pre-freeze script  is terminated due to timeout.",
         {""}},
        {"7060 number code empty",
         7060,
         R"({"error_code":5})",
         "Failed to access the disk. (Error code: )",
         {""}},
        {"7098 same words both ways",
         7098,
         R"({"volume_name":"Data"})",
         catalogueText("pc_regular_full_backup"),
         {}},
    };
    // Plain text must match exactly. Rich text is compared through its visible form, because it
    // also carries spans and links; richVisible covers 7105, where the plain text shows the number
    // 5 but the rich text leaves it empty.
    for (const Quirk &q : quirks) {
        SCOPED_TRACE(q.name);
        const LogData log = entry(q.type, QString::fromUtf8(q.event));
        EXPECT_EQ(toEventString(m_font, log, false), q.plain);
        const QString rich = toEventString(m_font, log, true);
        EXPECT_EQ(visible(rich), visible(q.richVisible.isNull() ? q.plain : q.richVisible));
        EXPECT_EQ(colouredValues(rich), q.coloured) << rich.toStdString();
    }
}

// The translator answers only the English source of task_start, with a sentence naming {task}
// twice. Both become %1, the value is filled into both, and only one coloured span is expected in
// the rich form.
TEST_F(EventTextTest, TheSamePlaceholderTwiceTakesOneNumberAndOneValue) {
    // A translation may name a value twice; the English catalogue never does.
    class Twice : public QTranslator {
    public:
        QString translate(const char *, const char *source, const char *, int) const override {
            return QString::fromUtf8(source) == QLatin1String("The backup task {task} has started.")
                       ? QStringLiteral("{task}: task {task} has started.")
                       : QString();
        }
        // Reporting itself as non-empty makes Qt consult this translator.
        bool isEmpty() const override { return false; }
    } translator;
    QCoreApplication::installTranslator(&translator);
    noEliding();
    const StrTable::StringID id = StrTable::LookupStrID(QStringLiteral("task_start"));
    EXPECT_EQ(replaceJsPlaceHolder(id), QStringLiteral("%1: task %1 has started."));
    const LogData log = entry(1101, QStringLiteral(R"({"task_name":"Daily"})"));
    EXPECT_EQ(toEventString(m_font, log, false), QStringLiteral("Daily: task Daily has started."));
    const QString rich = toEventString(m_font, log, true);
    EXPECT_EQ(visible(rich), QStringLiteral("Daily: task Daily has started."));
    EXPECT_EQ(colouredValues(rich), QStringList{QStringLiteral("Daily")});
    // Only EXPECTs come before this line, so the translator is always removed before the next
    // test.
    QCoreApplication::removeTranslator(&translator);
}

TEST_F(EventTextTest, RichTextIsCutToTheColumnAndTheToolTipKeepsItWhole) {
    // Thirty repeats give a 210-character name, far wider than the column.
    const QString name = QStringLiteral("Nightly").repeated(30);
    const LogData log = entry(1101, QStringLiteral("{\"task_name\":\"%1\"}").arg(name));
    const QString rich = toEventString(m_font, log, true);
    // The column width scales with the DPI factor, which TearDown resets for each test.
    const int width = int(420 * DPIinfo::getInstance().getDPI());
    QTextDocument document;
    // A zero margin and the same font make the measured width comparable with the width the
    // renderer cut to.
    document.setDocumentMargin(0);
    document.setDefaultFont(m_font);
    document.setHtml(rich);
    EXPECT_TRUE(document.toPlainText().endsWith(QStringLiteral("..."))) << rich.toStdString();
    EXPECT_LE(document.idealWidth(), width);
    // Either spelling of the colour is accepted, the compact lowercase one or the catalogue's own.
    EXPECT_TRUE(rich.contains(QStringLiteral("color:#0086e6"), Qt::CaseInsensitive) ||
                rich.contains(QStringLiteral("color: #0086E6")));
    // Only the rich label is cut: the plain text and the tool tip keep the full name.
    EXPECT_EQ(toEventString(m_font, log, false),
              QStringLiteral("The backup task %1 has started.").arg(name));
    EXPECT_EQ(toEventToolTip(m_font, log),
              QStringLiteral("The backup task %1 has started.").arg(name));

    // A short one comes back as it is, the value in its colour.
    EXPECT_EQ(
        toEventString(m_font, entry(1101, QStringLiteral(R"({"task_name":"Daily"})")), true),
        QStringLiteral("The backup task <span style=\"color: #0086E6\">Daily</span> has started."));

    // The change-tracking mark is part of the sentence: a long name cuts it
    // off the label first, the tool tip keeps it.
    const LogData cbt =
        entry(7012, QStringLiteral("{\"volume_name\":\"%1\",\"cbt\":true}").arg(name));
    EXPECT_FALSE(visible(toEventString(m_font, cbt, true)).contains(QStringLiteral("[CBT]")));
    EXPECT_TRUE(toEventString(m_font, cbt, false).endsWith(QStringLiteral(". [CBT]")));
}

// Each value holds an anchor and an entity. The visible text must contain the raw string, which
// shows it was escaped, and every link target must start with the catalogue's link host.
TEST_F(EventTextTest, ValuesNeverBecomeMarkupAndLinksComeFromTheCatalogue) {
    noEliding();
    const QString hostile = QStringLiteral("<a href='https://evil.example/'>x</a> &amp;");
    const QJsonObject values{{QStringLiteral("task_name"), hostile},
                             {QStringLiteral("volume_name"), hostile},
                             {QStringLiteral("error_code"), hostile},
                             {QStringLiteral("path"), hostile},
                             {QStringLiteral("parent_path"), hostile}};
    const QString event = QString::fromUtf8(QJsonDocument(values).toJson(QJsonDocument::Compact));
    // Numbered, filled first, named, and a catalogue link around the values.
    for (int type : {1101, 7020, 6015, 7004, 7106}) {
        SCOPED_TRACE(type);
        const LogData log = entry(type, event);
        const QString rich = toEventString(m_font, log, true);
        EXPECT_TRUE(visible(rich).contains(hostile)) << rich.toStdString();
        for (const QString &target : linkTargets(rich)) {
            EXPECT_TRUE(target.startsWith(kLinkHost)) << target.toStdString();
        }
        const QString tip = toEventToolTip(m_font, log);
        EXPECT_TRUE(visible(tip).contains(hostile)) << tip.toStdString();
        EXPECT_TRUE(linkTargets(tip).filter(QStringLiteral("evil")).isEmpty());
    }
    // A tool tip Qt would not take for markup stays the plain sentence.
    const LogData plain = entry(1101, QStringLiteral(R"({"task_name":"A & B"})"));
    EXPECT_EQ(toEventToolTip(m_font, plain), QStringLiteral("The backup task A & B has started."));
}

TEST_F(EventTextTest, HelpLinksOfTheCatalogueStayLinks) {
    noEliding();
    const QString event = QStringLiteral(R"({"volume_name":"Data","error_code":"5"})");
    // 7097 carries two links, the catalogue host and a system settings URI, in that order.
    EXPECT_EQ(linkTargets(toEventString(m_font, entry(7004, event), true)),
              QStringList{kLinkHost + QStringLiteral("/j0mzn")});
    EXPECT_EQ(linkTargets(toEventString(m_font, entry(7075, event), true)),
              QStringList{kLinkHost + QStringLiteral("/xzk9k")});
    EXPECT_EQ(
        linkTargets(toEventString(m_font, entry(7097, event), true)),
        (QStringList{
            kLinkHost + QStringLiteral("/c7ic9"),
            QStringLiteral(
                "x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles")}));
    // The same link written without a blank between its attributes, as some
    // translations carry it: Qt still lays it out as a link.
    const QString cramped =
        QStringLiteral("<a class=\"link-font\" href=\"") + kLinkHost +
        QStringLiteral("/xzk9k\"target=\"blank\">Previous snapshots of %1 not found.</a> Start.");
    // The very large width rules out cutting, so only link parsing and the %1 fill are under test.
    const QString rich = elidedRichText(m_font, cramped, 100000, {QStringLiteral("Data")});
    EXPECT_EQ(linkTargets(rich), QStringList{kLinkHost + QStringLiteral("/xzk9k")});
    EXPECT_EQ(visible(rich), QStringLiteral("Previous snapshots of Data not found. Start."));
}

class EventTableWidgetTest : public EventTextTest {
protected:
    // findChildren is expected to return the titles table first and the rows table second.
    void SetUp() override {
        m_widget = std::make_unique<EventTableWidget>();
        const QList<QTableWidget *> tables = m_widget->findChildren<QTableWidget *>();
        ASSERT_EQ(tables.size(), 2);
        m_titles = tables.at(0);
        m_rows = tables.at(1);
    }
    // Each id gets the task name T followed by the id, and the time 1700000000 plus the id, so
    // larger ids are also later.
    void insert(std::initializer_list<int> ids, int type = 1101) {
        QVector<LogData> logs;
        for (int id : ids) {
            logs.append(entry(type, QStringLiteral("{\"task_name\":\"T%1\"}").arg(id), id,
                              1700000000u + unsigned(id)));
        }
        m_widget->insertLogs(logs);
    }
    // Reads the id that each row stores in column 0 under Qt::UserRole.
    QList<int> ids() const {
        QList<int> out;
        for (int row = 0; row < m_rows->rowCount(); ++row) {
            out.append(m_rows->item(row, 0)->data(Qt::UserRole).toInt());
        }
        return out;
    }

    std::unique_ptr<EventTableWidget> m_widget;
    QTableWidget *m_titles = nullptr;
    QTableWidget *m_rows = nullptr;
};

// Rows are newest first. A batch whose ids are at or below the top id adds nothing (6 and 7 after
// 7, 6, 5), while 8 goes on top. An empty batch changes nothing, and clearLogs lets a lower id in
// again. Ninety rows plus thirty make 120, cut to 100: the rows kept run from 120 down to 21, so
// ids 1 to 20 are dropped.
TEST_F(EventTableWidgetTest, NewestOnTopOlderOrEqualSkippedHundredKept) {
    EXPECT_EQ(m_titles->item(0, 0)->text(), QStringLiteral("Event"));
    EXPECT_EQ(m_titles->item(0, 1)->text(), QStringLiteral("Date & Time"));

    m_widget->insertLogs({});
    EXPECT_EQ(m_rows->rowCount(), 0);

    insert({5, 6, 7});
    EXPECT_EQ(ids(), (QList<int>{7, 6, 5}));
    insert({6});
    EXPECT_EQ(ids(), (QList<int>{7, 6, 5}));
    insert({7});
    EXPECT_EQ(ids(), (QList<int>{7, 6, 5}));
    insert({8});
    EXPECT_EQ(ids(), (QList<int>{8, 7, 6, 5}));
    m_widget->insertLogs({});
    EXPECT_EQ(ids(), (QList<int>{8, 7, 6, 5}));

    m_widget->clearLogs();
    EXPECT_EQ(m_rows->rowCount(), 0);
    insert({2});
    EXPECT_EQ(ids(), QList<int>{2});

    m_widget->clearLogs();
    QVector<LogData> ninety;
    for (int id = 1; id <= 90; ++id) {
        // Empty events with time 0: only ids and the row count matter here.
        ninety.append(entry(1101, QString(), id));
    }
    m_widget->insertLogs(ninety);
    ASSERT_EQ(m_rows->rowCount(), 90);
    QVector<LogData> thirty;
    for (int id = 91; id <= 120; ++id) {
        thirty.append(entry(1101, QString(), id));
    }
    m_widget->insertLogs(thirty);
    ASSERT_EQ(m_rows->rowCount(), 100);
    EXPECT_EQ(ids().first(), 120);
    EXPECT_EQ(ids().last(), 21);
}

TEST_F(EventTableWidgetTest, RowShowsLabelToolTipIdAndLocalTime) {
    LogData log = entry(1101, QStringLiteral(R"({"task_name":"Daily"})"), 42);
    // Only the low 32 bits of the time count.
    log.time = (uint64_t(1) << 32) + 1700000000u;
    m_widget->insertLogs({log});
    ASSERT_EQ(m_rows->rowCount(), 1);
    const QTableWidgetItem *text = m_rows->item(0, 0);
    EXPECT_EQ(text->data(Qt::UserRole).toInt(), 42);
    EXPECT_EQ(text->data(Qt::ToolTipRole).toString(),
              QStringLiteral("The backup task Daily has started."));
    auto *label = qobject_cast<QLabel *>(m_rows->cellWidget(0, 0));
    ASSERT_NE(label, nullptr);
    // The label opens catalogue links in the system browser itself.
    EXPECT_TRUE(label->openExternalLinks());
    EXPECT_EQ(visible(label->text()), QStringLiteral("The backup task Daily has started."));
    EXPECT_EQ(colouredValues(label->text()), QStringList{QStringLiteral("Daily")});
    const QTableWidgetItem *time = m_rows->item(0, 1);
    EXPECT_EQ(time->text(), QStringLiteral("2023-11-14 22:13:20"));
    EXPECT_EQ(time->data(Qt::ToolTipRole).toString(), QStringLiteral("2023-11-14 22:13:20"));

    // An unknown type still gets its row, with its time and no text.
    WarningCapture capture;
    m_widget->insertLogs({entry(1105, QString(), 43, 1700000000u)});
    ASSERT_EQ(m_rows->rowCount(), 2);
    // Id 43 is newer than 42, so the unknown type's row goes on top at row 0.
    EXPECT_TRUE(qobject_cast<QLabel *>(m_rows->cellWidget(0, 0))->text().isEmpty());
    EXPECT_TRUE(m_rows->item(0, 0)->toolTip().isEmpty());
    EXPECT_EQ(m_rows->item(0, 1)->text(), QStringLiteral("2023-11-14 22:13:20"));
    // One warning per rendering: the label and the tool tip.
    EXPECT_EQ(capture.lines().size(), 2);
}

} // namespace
