/*
 * Tests the log export window end to end. Each test builds a private tree under temporary folders,
 * seeds daemon logs, crash reports and two SQLite databases, and replaces system_profiler and
 * osascript with fake tools. It then presses Export and inspects the zip. The zip is read back two
 * ways: libarchive gives each entry's bytes, and the unzip tool's listing gives entry order. HOME,
 * XDG_CONFIG_HOME, TMPDIR and the root variable are scoped members, so each test sees only its own
 * tree, and TearDown resets window settings so one test's command timeout does not reach the next.
 * The last test calls createZip directly in a forked child.
 */
#include "testing/support/fake_tools.h"
#include "testing/support/gui/gui_test.h"
#include "testing/support/log_capture.h"
#include "testing/support/temp_dir.h"
#include "ui-agent/common/str_table.h"
#include "ui-agent/common/window_settings.h"
#include "ui-agent/export-log/export_log_window.h"
#include "widgets/dpi_info.h"
#include "widgets/ui_path_manager.h"
#include "widgets/vane_button.h"
#include "widgets/vane_message_sheet.h"

#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <sqlite3.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

#include <csignal>
#include <fcntl.h>
#include <map>
#include <random>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Contents = std::map<std::string, std::string>;

// Every entry of a zip with its bytes, read back through libarchive.
Contents zipContents(const std::string &path) {
    // Keyed by entry path, so a second entry with the same name would keep only the later one's
    // bytes.
    Contents out;
    struct archive *a = archive_read_new();
    archive_read_support_format_zip(a);
    // A zip that cannot be opened records a non-fatal failure and yields an empty map, so callers'
    // count checks then see zero entries.
    if (archive_read_open_filename(a, path.c_str(), 65536) != ARCHIVE_OK) {
        ADD_FAILURE() << "cannot read " << path << ": " << archive_error_string(a);
        archive_read_free(a);
        return out;
    }
    struct archive_entry *entry = nullptr;
    // The loop ends at end of archive or at any read error, so a damaged zip yields only the
    // entries read before the damage.
    while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
        std::string data;
        char block[8192];
        la_ssize_t n = 0;
        // archive_read_data returns 0 at the end of an entry and a negative value on error; either
        // ends this entry's data.
        while ((n = archive_read_data(a, block, sizeof block)) > 0) {
            data.append(block, static_cast<size_t>(n));
        }
        out[archive_entry_pathname(entry)] = data;
    }
    archive_read_free(a);
    return out;
}

// The names `unzip -l` lists, in order.
QStringList unzipListing(const QString &zip) {
    QProcess unzip;
    unzip.start(QStringLiteral("unzip"), {QStringLiteral("-l"), zip});
    // A run longer than 10 seconds gives an empty list, which then fails the caller's comparison.
    if (!unzip.waitForFinished(10000)) {
        ADD_FAILURE() << "unzip did not run: " << qPrintable(unzip.errorString());
        return {};
    }
    QStringList names;
    // Only file rows carry an HH:MM time column, so the header, the dashed rules and the totals
    // row are dropped. For example, "    16  <date> 10:00   log/log.txt" captures "log/log.txt".
    const QRegularExpression row(QStringLiteral("^\\s*\\d+\\s+\\S+\\s+\\d\\d:\\d\\d\\s+(.+)$"));
    for (const QString &line : QString::fromUtf8(unzip.readAllStandardOutput()).split('\n')) {
        const QRegularExpressionMatch m = row.match(line);
        if (m.hasMatch()) {
            names << m.captured(1);
        }
    }
    return names;
}

// ASSERT_* inside a void helper returns only from the helper, so the calling test goes on after a
// failed statement.
void makeDatabase(const std::string &path, const std::vector<const char *> &statements) {
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    for (const char *sql : statements) {
        ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    }
    sqlite3_close(db);
}

std::string queryText(const std::string &path, const char *sql) {
    sqlite3 *db = nullptr;
    std::string out = "<none>";
    // Opened read-only so checking the daemon's own database cannot change it.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt *s = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK &&
            sqlite3_step(s) == SQLITE_ROW) {
            const unsigned char *text = sqlite3_column_text(s, 0);
            out = text != nullptr ? reinterpret_cast<const char *>(text) : "";
        }
        sqlite3_finalize(s);
    }
    // sqlite3_close accepts a null handle, and a failed open can still hand back a handle that
    // needs closing.
    sqlite3_close(db);
    return out;
}

// These are the sensitive values seeded into the two tables in SetUp. The first test checks that
// none of them occurs in any zip entry.
const char *const kSecrets[] = {"TOKEN-7f3a9c", "SIG-77aa31", "PROXY-PW-1234", "DIGEST-abcd99",
                                "HIDDEN-PW-42"};

class ExportLogTest : public ::testing::Test {
protected:
    // The string table is loaded once for the suite, before any window is built.
    static void SetUpTestSuite() { StrTable::InitStrTable(); }

    void SetUp() override {
        // A fixed scale of 1.0 keeps layout independent of the test machine's display.
        DPIinfo::getInstance().overrideForTest(1.0, 1.0);
        // TMPDIR points here, so the folder must exist before any export. temporaryFolderIsEmpty
        // checks it afterwards.
        mkdir(root.file("tmp"));
        // The application's log folder; the daemon's working folder is beside it.
        UIPathManager::getInstance().setPath(QStringLiteral("log_path"),
                                             q(root.file("Library/Norvane/Halcyra/log")));
        mkdir(root.file("Library/Norvane/Halcyra/log"));
        mkdir(working("log/old"));
        mkdir(root.file("Library/Norvane/Halcyra/Halcyra_Reserved/cache_a"));
        vanetest::writeFile(working("log/log.txt"), "daemon log line\n");
        // Only the folder entry log/old/ is expected in the zip, not this rotated file inside it.
        vanetest::writeFile(working("log/old/log.txt.1"), "older\n");
        // Dot files are expected to be left out of the zip.
        vanetest::writeFile(working("log/.hidden"), "hidden\n");

        // Only the daemon's crash and panic reports, the kernel panic and the panic_bundle folder
        // are expected in the zip. The other bundle, another application's crash report and the
        // dot file must be left out.
        const std::string reports = root.file("Library/Logs/DiagnosticReports");
        mkdir(reports + "/panic_bundle");
        mkdir(reports + "/other_bundle");
        for (const char *name :
             {"norvane-backupd_2024-05-01.crash", "Kernel-2024-05-02.panic",
              "norvane-backupd-panic.ips", "Quillpad_2024-05-01.crash", ".norvane-backupd.crash"}) {
            vanetest::writeFile(reports + "/" + name, std::string("report ") + name + "\n");
        }

        // The connection row holds a token, a proxy password inside the JSON and a signature, and
        // system_table holds a certificate digest and a hidden password. The export must blank
        // these while keeping server_name, proxy_ip and release_version readable.
        makeDatabase(
            working("system-db.sqlite"),
            {"CREATE TABLE connection_table (id INTEGER PRIMARY KEY, server_name TEXT, "
             "token TEXT NOT NULL DEFAULT '', proxy_info TEXT DEFAULT '', "
             "ssl_signature TEXT DEFAULT '');",
             "INSERT INTO connection_table VALUES (1, 'nas.example', 'TOKEN-7f3a9c', "
             "'{\"proxy_ip\":\"10.0.0.1\",\"password\":\"PROXY-PW-1234\"}', "
             "'SIG-77aa31');",
             "CREATE TABLE system_table (key VARCHAR PRIMARY KEY, value VARCHAR NOT NULL);",
             "INSERT INTO system_table VALUES ('release_version', '10');",
             "INSERT INTO system_table VALUES ('ssl_certificate_sha256', "
             "'DIGEST-abcd99 SIG-77aa31');",
             "INSERT INTO system_table VALUES ('hidden_user_password', 'HIDDEN-PW-42');"});
        // This database holds nothing sensitive and is expected in the zip with its event intact.
        makeDatabase(
            working("log-db.sqlite"),
            {"CREATE TABLE log_table (id INTEGER PRIMARY KEY, type INTEGER, event TEXT, "
             "time INTEGER);",
             "INSERT INTO log_table VALUES (1, 1101, '{\"task\":\"Daily\"}', 1700000000);"});

        // The fake tool's stdout for SPSoftwareDataType is exactly what the zip's system_profiler
        // entry must hold.
        profiler.on({"SPSoftwareDataType"}, {"Software:\n    System Version: macOS 14.4\n", "", 0});
        // Every osascript call succeeds with no output, so the Finder steps only record their
        // arguments.
        osascript.otherwise({"", "", 0});
    }

    // Undoes setCommandTimeoutMs and any other setting a test changed.
    void TearDown() override { WindowSettings::reset(); }

    static QString q(const std::string &s) { return QString::fromStdString(s); }
    static void mkdir(const std::string &path) { ASSERT_TRUE(QDir().mkpath(q(path))); }
    std::string working(const std::string &relative) const {
        return root.file("Library/Norvane/Halcyra/data/" + relative);
    }

    // Presses Export on a shown window; returns the zip it made.
    std::string exportOnce() {
        // The click runs the whole export before it returns: by then the window is hidden and the
        // button is enabled again. lastZipPath is returned even after a failed export, so callers
        // can check that no file exists.
        ExportLogWindow window;
        window.show();
        EXPECT_TRUE(window.isVisible());
        window.exportButton()->click();
        EXPECT_FALSE(window.isVisible());
        EXPECT_TRUE(window.exportButton()->isEnabled());
        return window.lastZipPath().toStdString();
    }

    // Hidden and System make dot files and special files count as leftovers too.
    bool temporaryFolderIsEmpty() const {
        return QDir(q(root.file("tmp")))
            .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System)
            .isEmpty();
    }

    // Members are built in declaration order, so root and home exist before the ScopedEnv members
    // read their paths, and environments are restored before the folders go away.
    vanetest::TempDir root;
    vanetest::TempDir home;
    vanetest::LogCapture log;
    vanetest::ScopedEnv sandbox{"HALCYRA_ROOT", root.path()};
    vanetest::ScopedEnv homeEnv{"HOME", home.path()};
    vanetest::ScopedEnv config{"XDG_CONFIG_HOME", home.file(".config")};
    // Made in SetUp: the export's private folders must go here and vanish.
    vanetest::ScopedEnv tmp{"TMPDIR", root.file("tmp")};
    // The fake tools are placed under root at the real tools' paths. The overrun test rewrites the
    // system_profiler script at that spot.
    vanetest::FakeTool profiler{root.path(), "/usr/sbin/system_profiler"};
    vanetest::FakeTool osascript{root.path(), "/usr/bin/osascript"};
};

TEST_F(ExportLogTest, TheZipHoldsReportsLogsCleanDatabasesAndOutputsAndTheFinderGetsItsPath) {
    mkdir(home.file("Downloads"));
    const std::string zip = exportOnce();
    // The zip must sit directly in Downloads, named nvq_debuglog_ followed by eight digits, an
    // underscore, six digits and .zip.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^") +
                                   QRegularExpression::escape(q(home.file("Downloads"))) +
                                   QStringLiteral("/nvq_debuglog_\\d{8}_\\d{6}\\.zip$"))
                    .match(q(zip))
                    .hasMatch())
        << zip;

    QStringList listed = unzipListing(q(zip));
    // Report entries keep their absolute paths with a leading slash. Then come the three command
    // outputs, the log folder and the two databases.
    const QStringList expected = {
        QStringLiteral("/Library/Logs/DiagnosticReports/Kernel-2024-05-02.panic"),
        QStringLiteral("/Library/Logs/DiagnosticReports/norvane-backupd-panic.ips"),
        QStringLiteral("/Library/Logs/DiagnosticReports/norvane-backupd_2024-05-01.crash"),
        QStringLiteral("/Library/Logs/DiagnosticReports/panic_bundle/"),
        QStringLiteral("system_profiler"),
        QStringLiteral("cache_folder_use_size"),
        QStringLiteral("cache_volume_use_size"),
        QStringLiteral("log/"),
        QStringLiteral("log/log.txt"),
        QStringLiteral("log/old/"),
        QStringLiteral("system-db.sqlite"),
        QStringLiteral("log-db.sqlite"),
    };
    // Whole-list equality catches extra entries, missing ones and a changed order.
    EXPECT_EQ(listed, expected);

    const Contents contents = zipContents(zip);
    EXPECT_EQ(contents.at("system_profiler"), "Software:\n    System Version: macOS 14.4\n");
    // du's output names the cache folder it measured, and df's output starts with its Filesystem
    // header.
    EXPECT_NE(contents.at("cache_folder_use_size").find("cache_a"), std::string::npos);
    EXPECT_NE(contents.at("cache_volume_use_size").find("Filesystem"), std::string::npos);
    EXPECT_EQ(contents.at("log/log.txt"), "daemon log line\n");
    EXPECT_EQ(contents.at("/Library/Logs/DiagnosticReports/norvane-backupd-panic.ips"),
              "report norvane-backupd-panic.ips\n");
    // Every entry's bytes are scanned, the database copies included, for each seeded secret.
    for (const auto &entry : contents) {
        for (const char *secret : kSecrets) {
            EXPECT_EQ(entry.second.find(secret), std::string::npos)
                << secret << " in " << entry.first;
        }
    }
    // The copies still tell what support needs.
    const std::string copy = home.file("system-db.copy");
    // The zipped database is written back to disk so SQLite can query it.
    ASSERT_TRUE(vanetest::writeFile(copy, contents.at("system-db.sqlite")));
    EXPECT_EQ(queryText(copy, "SELECT server_name FROM connection_table"), "nas.example");
    EXPECT_EQ(
        queryText(copy, "SELECT json_extract(proxy_info, '$.proxy_ip') FROM connection_table"),
        "10.0.0.1");
    // An empty result shows the row is still there while neither column holds its value. A NULL
    // would also read as empty here.
    EXPECT_EQ(queryText(copy, "SELECT token || ssl_signature FROM connection_table"), "");
    EXPECT_EQ(queryText(copy, "SELECT value FROM system_table WHERE key = 'release_version'"),
              "10");
    const std::string logCopy = home.file("log-db.copy");
    ASSERT_TRUE(vanetest::writeFile(logCopy, contents.at("log-db.sqlite")));
    EXPECT_EQ(queryText(logCopy, "SELECT event FROM log_table"), "{\"task\":\"Daily\"}");
    // The daemon's own files are untouched.
    EXPECT_EQ(queryText(working("system-db.sqlite"), "SELECT token FROM connection_table"),
              "TOKEN-7f3a9c");

    const std::vector<std::vector<std::string>> calls = osascript.calls();
    // Exactly two calls: reveal the zip, then bring Finder forward.
    ASSERT_EQ(calls.size(), 2u);
    // The zip path travels as an argv item, not spliced into the script text.
    EXPECT_EQ(calls[0], (std::vector<std::string>{
                            "-e", "on run argv", "-e",
                            "tell application \"Finder\" to reveal POSIX file (item 1 of argv)",
                            "-e", "end run", zip}));
    EXPECT_EQ(calls[1],
              (std::vector<std::string>{"-e", "tell application \"Finder\" to activate"}));

    // Outputs and copies lived in a private folder that is gone.
    EXPECT_TRUE(temporaryFolderIsEmpty());
    // Command outputs must not be left in the daemon's working folder either.
    for (const char *output :
         {"system_profiler", "cache_folder_use_size", "cache_volume_use_size"}) {
        EXPECT_FALSE(QFileInfo::exists(q(working(output)))) << output;
    }
}

TEST_F(ExportLogTest, TheZipGoesToDownloadsElseTheDesktopElseTheProductFolder) {
    struct Case {
        const char *name;
        bool downloads;
        bool downloadsIsAFile;
        bool desktop;
        std::string expectedFolder;
    };
    // With neither folder present, the zip falls back to the product folder under root.
    const Case cases[] = {
        {"both", true, false, true, home.file("Downloads")},
        {"desktop only", false, false, true, home.file("Desktop")},
        {"downloads is a file", false, true, true, home.file("Desktop")},
        {"neither", false, false, false, root.file("Library/Norvane/Halcyra")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Downloads may still be a file from the previous case, so it is removed both as a folder
        // and as a file.
        QDir(q(home.file("Downloads"))).removeRecursively();
        QFile::remove(q(home.file("Downloads")));
        QDir(q(home.file("Desktop"))).removeRecursively();
        if (c.downloads) {
            mkdir(home.file("Downloads"));
        }
        if (c.downloadsIsAFile) {
            vanetest::writeFile(home.file("Downloads"), "not a folder");
        }
        if (c.desktop) {
            mkdir(home.file("Desktop"));
        }
        const std::string zip = exportOnce();
        // section(0, -2) drops the last path component, leaving the folder that holds the zip.
        EXPECT_EQ(q(zip).section(QLatin1Char('/'), 0, -2), q(c.expectedFolder));
        EXPECT_TRUE(QFileInfo::exists(q(zip)));
        // Removing the zip lets the next case start without it.
        QFile::remove(q(zip));
    }
}

TEST_F(ExportLogTest, ACommandThatOverrunsIsEndedAndAddsNothing) {
    // Long enough for the other commands on a busy machine; the overrunning
    // one sleeps far beyond it.
    WindowSettings::setCommandTimeoutMs(5000);
    const std::string pidFile = home.file("profiler.pid");
    // The script prints partial output, records its own pid and then execs sleep. The recorded pid
    // is therefore the sleeping process, and its absence proves the timeout killed the command
    // itself.
    ASSERT_TRUE(vanetest::writeFile(root.file("usr/sbin/system_profiler"),
                                    "#!/bin/sh\necho partial\necho $$ > '" + pidFile +
                                        "'\nexec sleep 30\n"));
    mkdir(home.file("Downloads"));
    const std::string zip = exportOnce();

    const Contents contents = zipContents(zip);
    // The partial output "partial" is discarded rather than zipped.
    EXPECT_EQ(contents.count("system_profiler"), 0u);
    EXPECT_EQ(contents.count("cache_folder_use_size"), 1u);
    EXPECT_EQ(contents.count("cache_volume_use_size"), 1u);
    EXPECT_NE(log.text().find("Cannot execute custom command"), std::string::npos);
    const pid_t pid = static_cast<pid_t>(std::stol(vanetest::readFile(pidFile)));
    // Signal 0 only probes whether the process exists; a nonzero result means it is gone.
    EXPECT_NE(::kill(pid, 0), 0) << "the overrunning command still runs";
    EXPECT_TRUE(temporaryFolderIsEmpty());
}

// A collecting command that runs but fails (the Mac's tool refusing the
// user, say) still leaves its output in the zip, and the application's log
// tells which command failed with what exit status.
TEST_F(ExportLogTest, ACommandThatFailsIsLoggedWithItsExitStatus) {
    // After the set-up's answer (status 0), one export each.
    for (int status : {1, 69}) {
        // Each on() call queues one more answer for the same arguments, so the exports get
        // statuses 0, 1 and 69 in turn.
        profiler.on({"SPSoftwareDataType"}, {"", "system_profiler: refused\n", status});
    }
    mkdir(home.file("Downloads"));
    for (int status : {0, 1, 69}) {
        SCOPED_TRACE(status);
        // Remembering the log's length splits out the lines this export added.
        const size_t logBefore = log.text().size();
        const std::string zip = exportOnce();
        const std::string logged = log.text().substr(logBefore);
        EXPECT_EQ(zipContents(zip).count("system_profiler"), 1u);
        const std::string line = "Custom command 'system_profiler SPSoftwareDataType' failed, "
                                 "exit status: " +
                                 std::to_string(status);
        // The failure line must appear exactly when the status is nonzero. Status 0 logs nothing.
        EXPECT_EQ(logged.find(line) != std::string::npos, status != 0) << logged;
        // A du or df failure would log a line starting "Custom command 'd"; there must be none.
        EXPECT_EQ(logged.find("Custom command 'd"), std::string::npos) << "du and df succeeded";
        QFile::remove(q(zip));
    }
}

TEST_F(ExportLogTest, AFailedExportWarnsAndLeavesNoZipOrOutputsBehind) {
    // The daemon's log is larger than any file may grow while the zip is written.
    std::mt19937 random(7);
    std::string noise(1 << 20, '\0');
    for (char &c : noise) {
        c = static_cast<char>(random());
    }
    ASSERT_TRUE(vanetest::writeFile(working("log/log.txt"), noise));
    mkdir(home.file("Downloads"));

    int warnings = 0;
    vanegui::whenShown<VaneMessageSheet>([&](VaneMessageSheet *sheet) {
        ++warnings;
        sheet->button(QMessageBox::Ok)->click();
    });
    // Passing RLIMIT_FSIZE normally raises SIGXFSZ, which kills the process. Ignoring it makes the
    // write fail with EFBIG instead.
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit old;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    struct rlimit narrow = old;
    // Only the soft limit is lowered, so the old limit can be put back afterwards.
    narrow.rlim_cur = 256 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &narrow), 0);
    const std::string zip = exportOnce();
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, SIG_DFL);

    // The handler clicks OK, so the modal warning does not block the export, and exactly one
    // warning is shown.
    EXPECT_EQ(warnings, 1);
    EXPECT_FALSE(QFileInfo::exists(q(zip)));
    // The partly written zip is removed, leaving Downloads empty.
    EXPECT_TRUE(QDir(q(home.file("Downloads"))).isEmpty());
    // A failed export never asks Finder to reveal anything.
    EXPECT_TRUE(osascript.calls().empty());
    EXPECT_NE(log.text().find("Fail to create zip file"), std::string::npos);
    EXPECT_TRUE(temporaryFolderIsEmpty());
}

TEST_F(ExportLogTest, MissingDatabasesAreLeftOutAndTheRestIsStillZipped) {
    ASSERT_TRUE(QFile::remove(q(working("system-db.sqlite"))));
    ASSERT_TRUE(QFile::remove(q(working("log-db.sqlite"))));
    mkdir(home.file("Downloads"));
    const std::string zip = exportOnce();
    const Contents contents = zipContents(zip);
    EXPECT_EQ(contents.count("system-db.sqlite") + contents.count("log-db.sqlite"), 0u);
    EXPECT_EQ(contents.count("log/log.txt"), 1u);
    EXPECT_EQ(contents.count("system_profiler"), 1u);
    // The missing file is logged with its full path after "stat failed".
    EXPECT_NE(log.text().find("stat failed " + working("system-db.sqlite")), std::string::npos);
    // Finder is still told about the zip that was made.
    EXPECT_EQ(osascript.calls().size(), 2u);
}

// A file the exporting user may not read (the daemon's are root's) is left
// out whole: no entry with a header and no data.
TEST(ExportZip, AFileThatCannotBeOpenedLeavesNoEntry) {
    vanetest::TempDir dir;
    // 0755 lets the unprivileged child traverse the folder.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ASSERT_TRUE(vanetest::writeFile(dir.file("a.txt"), "first"));
    ASSERT_TRUE(vanetest::writeFile(dir.file("b.txt"), "secret of root"));
    ASSERT_TRUE(vanetest::writeFile(dir.file("c.txt"), "third"));
    ASSERT_EQ(::chmod(dir.file("a.txt").c_str(), 0644), 0);
    // Root's file as the daemon leaves it; a user's own file unreadable to itself.
    ASSERT_EQ(::chmod(dir.file("b.txt").c_str(), ::geteuid() == 0 ? 0600 : 0), 0);
    ASSERT_EQ(::chmod(dir.file("c.txt").c_str(), 0644), 0);
    const std::string zip = dir.file("out.zip");
    // The parent opens the zip before fork, so the child writes through the inherited descriptor
    // even after giving up its ids.
    const int fd = ::open(zip.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);

    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // setgid comes first, because once the uid is dropped the process may no longer change its
        // group. Exit status 77 tells the parent to skip.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            ::_exit(77);
        }
        // "w+" matches the O_RDWR descriptor, so createZip may read back what it wrote.
        FILE *stream = ::fdopen(fd, "w+");
        std::vector<std::pair<std::string, std::string>> items = {
            {dir.file("a.txt"), "a"}, {dir.file("b.txt"), "b"}, {dir.file("c.txt"), "c"}};
        // Each item pairs a source path with its entry name. A 0 result means the zip was written.
        // _exit skips the test framework's exit handlers in the child.
        const int result = createZip(stream, items);
        std::fclose(stream);
        ::_exit(result == 0 ? 0 : 1);
    }
    ::close(fd);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
        GTEST_SKIP() << "cannot switch to an unprivileged user";
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const Contents contents = zipContents(zip);
    // b is missing entirely, neither a header nor empty data, while a and c keep their bytes.
    EXPECT_EQ(contents, (Contents{{"a", "first"}, {"c", "third"}}));
}

} // namespace
