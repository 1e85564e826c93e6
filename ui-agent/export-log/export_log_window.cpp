/*
 * Gathers diagnostics into a zip on the interface thread when Export is clicked.
 * slotExportBtnClicked builds a list of (path on disk, name in the zip) pairs: the daemon's crash
 * and panic reports, the outputs of the collect commands written into a private temporary folder,
 * the daemon's log folder and its files, and the two databases. The databases are sanitised here
 * when the files are readable, and are otherwise taken from a folder the daemon fills on request.
 * createZip then streams each pair into the file as a header, plus the data of each regular file.
 * Afterwards the command outputs and the daemon's folder are removed, and a failed zip is deleted
 * with a warning.
 */
#include "ui-agent/export-log/export_log_window.h"

#include "core/lib/log/logger.h"
#include "macsim/clock.h"
#include "macsim/host_root.h"
#include "ui-agent/common/app_logger.h"
#include "ui-agent/common/service_communicator.h"
#include "ui-agent/common/str_table.h"
#include "ui-agent/common/window_settings.h"
#include "ui-agent/export-log/sanitised_database_copy.h"
#include "widgets/dpi_info.h"
#include "widgets/image_manager.h"
#include "widgets/style_manager.h"
#include "widgets/ui_path_manager.h"
#include "widgets/vane_button.h"
#include "widgets/vane_message_sheet.h"
#include "widgets/vane_screen_fit.h"

#include <archive.h>
#include <archive_entry.h>

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char *const kComponent = AppLogger::kDefaultComponent;

// Catalogue rows of the window.
constexpr int kAppName = 9;
constexpr int kCancel = 12;
constexpr int kExport = 15;
constexpr int kClientLogDesc = 188;
constexpr int kMacOsInfoDesc = 189;
constexpr int kExportInfo = 192;
constexpr int kInternalError = 585;

// These names serve both as file names in the working folder and as entry names inside the zip.
const std::string system_db_name = "system-db.sqlite";
const std::string log_db_name = "log-db.sqlite";
// Every occurrence of this token in a command line is replaced by the working folder (with its
// trailing slash) before the command runs.
const QString working_path_replacement = QStringLiteral("@WP");

// outputName is both the file name in the private folder and the entry name in the zip. Without
// capture no output file is written, so createZip's stat fails and the item is skipped.
struct CollectCommand {
    QString commandLine;
    QString outputName;
    bool capture;
};

// Commands run in this order; their absolute paths are mapped under the host root by splitCommand.
const std::vector<CollectCommand> vCollectCommands = {
    {QStringLiteral("system_profiler SPSoftwareDataType"), QStringLiteral("system_profiler"), true},
    {QStringLiteral("du -h -d 2 /Library/Norvane/Halcyra/Halcyra_Reserved"),
     QStringLiteral("cache_folder_use_size"), true},
    {QStringLiteral("df -h /Library/Norvane/Halcyra/Halcyra_Reserved"),
     QStringLiteral("cache_volume_use_size"), true},
};

// The daemon's program name and the kernel's: the crash reports worth sending.
const QString kDaemonName = QStringLiteral("norvane-backupd");
// Both names are matched as substrings of the whole Mac path, folder part included.
const QString kPanic = QStringLiteral("panic");

// Sets the size of the stack buffer each file is copied through.
constexpr size_t kBlockSize = 8192;

// Folders of the standard tools, whose sandbox copies come first under HALCYRA_ROOT.
const char *const kToolFolders[] = {"/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"};

// Points become pixels by the DPI factor, truncated toward zero: 480 at a factor of 1.5 gives 720.
int scaled(double points) {
    return static_cast<int>(points * DPIinfo::getInstance().getDPI());
}

// Maps a Mac path to where the file really lies under macsim's host root.
QString host(const QString &macPath) {
    return QString::fromStdString(macsim::hostPath(macPath.toStdString()));
}

// False both for a missing path and for a plain file.
bool isFolder(const QString &path) {
    const QFileInfo info(path);
    return info.exists() && info.isDir();
}

// Entries of a folder: files and folders, no hidden ones, not recursive.
QStringList entriesOf(const QString &folder) {
    // Sorted by name; a missing or unreadable folder gives an empty list.
    return QDir(folder).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
}

// Program and arguments of one command line; absolute paths of the Mac are
// taken under the host root, a bare program name is looked up in the
// sandbox's tool folders first.
bool splitCommand(const QString &line, QString &program, QStringList &arguments) {
    // splitCommand honours quotes; a blank line gives no words, so nothing is run.
    QStringList words = QProcess::splitCommand(line);
    if (words.isEmpty()) {
        return false;
    }
    program = words.takeFirst();
    // Only words beginning with '/' are mapped: for "df -h /Library/…" the arguments become "-h"
    // and the mapped path.
    for (QString &word : words) {
        if (word.startsWith(QLatin1Char('/'))) {
            word = host(word);
        }
    }
    arguments = words;
    if (program.startsWith(QLatin1Char('/'))) {
        program = host(program);
    } else if (macsim::hostRoot() != "/") {
        QStringList folders;
        for (const char *folder : kToolFolders) {
            folders << host(QString::fromLatin1(folder));
        }
        // findExecutable searches only these folders, in order; when none holds the program the
        // bare name stays as it was.
        const QString found = QStandardPaths::findExecutable(program, folders);
        if (!found.isEmpty()) {
            program = found;
        }
    }
    return true;
}

// The daemon's log folder and system database can be read as they are.
bool readableByThisUser(const QString &working) {
    const QByteArray logs = QFile::encodeName(working + QStringLiteral("/log"));
    const QByteArray database =
        QFile::encodeName(working + QLatin1Char('/') + QString::fromStdString(system_db_name));
    // AT_EACCESS checks against the effective ids. The log folder needs read and search rights to
    // be listed and opened, the database only read; both must pass, or the daemon is asked for
    // copies.
    return ::faccessat(AT_FDCWD, logs.constData(), R_OK | X_OK, AT_EACCESS) == 0 &&
           ::faccessat(AT_FDCWD, database.constData(), R_OK, AT_EACCESS) == 0;
}

// The folder of this user's own that the daemon filled with its logs and
// sanitised databases; empty when it made none.
QString daemonCopies() {
    PObject request;
    request["action"] = "prepare_log_export";
    PObject reply;
    // A nonzero return or a reply without export_folder means no copies; the log tells a refusal
    // apart from no answer.
    if (ServiceCommunicator::queryService(request, reply) != 0 ||
        !reply.hasMember("export_folder")) {
        VANE_LOG(ERROR, kComponent, "The daemon made no copies for the export (%s)",
                 reply.hasMember("refused") ? "refused" : "no answer");
        return QString();
    }
    const QString folder = host(QString::fromStdString(reply["export_folder"].asString()));
    // Only a folder of this user's own is taken (and removed afterwards).
    struct stat st;
    const QByteArray native = QFile::encodeName(folder);
    // lstat does not follow a final symlink, so a link to a folder fails S_ISDIR. The owner must
    // be the effective user because the folder is later removed recursively.
    if (::lstat(native.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        VANE_LOG(ERROR, kComponent, "The daemon's copies are not in a folder of this user");
        return QString();
    }
    return folder;
}

int commandTimeoutMs() {
    using namespace std::chrono;
    // The configured timeout goes through macsim::scaled as a duration and comes back as a whole
    // count of milliseconds for waitForFinished.
    return static_cast<int>(duration_cast<milliseconds>(
                                macsim::scaled(milliseconds(WindowSettings::commandTimeoutMs())))
                                .count());
}

// Runs one command with its standard output in `output`; true when it ended in time.
bool runCollectCommand(const CollectCommand &command, const QString &workingFolder,
                       const QString &output) {
    QString line = command.commandLine;
    // The token is escaped so it matches literally, not as a pattern.
    line.replace(QRegularExpression(QRegularExpression::escape(working_path_replacement)),
                 workingFolder);
    QString program;
    QStringList arguments;
    QProcess process;
    if (command.capture) {
        // An output file left from an earlier run is truncated, not appended to.
        process.setStandardOutputFile(output, QIODevice::Truncate);
    }
    bool finished = false;
    // A line that cannot be split starts nothing and counts as not finished.
    if (splitCommand(line, program, arguments)) {
        process.start(program, arguments);
        // waitForFinished is false both on timeout and when the program never started, so a
        // missing program takes the failure path below.
        finished = process.waitForFinished(commandTimeoutMs());
    }
    if (finished) {
        // The output is kept whatever it holds, but a command that failed is
        // told: an empty file in the zip must not pass for the Mac's answer.
        if (process.exitStatus() != QProcess::NormalExit) {
            VANE_LOG(ERROR, kComponent, "Custom command '%s' crashed", line.toUtf8().constData());
        } else if (process.exitCode() != 0) {
            VANE_LOG(ERROR, kComponent, "Custom command '%s' failed, exit status: %d",
                     line.toUtf8().constData(), process.exitCode());
        }
        process.close();
        return true;
    }
    VANE_LOG(ERROR, kComponent, "Cannot execute custom command");
    // An overrunning command is killed and given a second to be reaped; its output is not zipped,
    // but its file is still removed during cleanup.
    process.kill();
    process.waitForFinished(1000);
    return false;
}

// Asks the Finder to show the file. The path travels as an argument of the
// script, never inside its text, so no file name can change what it does.
void revealInFinder(const QString &zipPath) {
    const QString osascript = host(WindowSettings::osascriptPath());
    // QProcess::execute blocks until each script ends; the first reveals the zip, the second
    // brings the Finder to the front.
    QProcess::execute(osascript,
                      {QStringLiteral("-e"), QStringLiteral("on run argv"), QStringLiteral("-e"),
                       QStringLiteral("tell application \"Finder\" to reveal POSIX file "
                                      "(item 1 of argv)"),
                       QStringLiteral("-e"), QStringLiteral("end run"), zipPath});
    QProcess::execute(osascript, {QStringLiteral("-e"),
                                  QStringLiteral("tell application \"Finder\" to activate")});
}

const char *archiveError(struct archive *a) {
    // libarchive's own message comes first; otherwise strerror of its errno, or of the global
    // errno when there is no archive object.
    const char *text = a != nullptr ? archive_error_string(a) : nullptr;
    return text != nullptr ? text : std::strerror(a != nullptr ? archive_errno(a) : errno);
}

// Writes one file's data; the header names `st.st_size` bytes, so no more are sent.
bool writeFileData(struct archive *a, int fd, off_t size) {
    char block[kBlockSize];
    off_t left = size;
    while (left > 0) {
        // Never reads more than remains, so a file that grew since stat adds no extra bytes: a
        // size of 10000 reads 8192, then 1808.
        const ssize_t n = ::read(fd, block, static_cast<size_t>(std::min<off_t>(left, kBlockSize)));
        // An interrupted read is retried rather than ending the file.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        if (archive_write_data(a, block, static_cast<size_t>(n)) < 0) {
            VANE_LOG(ERROR, kComponent, "archive_write_data failed (%s).", archiveError(a));
            return false;
        }
        left -= n;
    }
    return true;
}

} // namespace

int createZip(FILE *file, std::vector<std::pair<std::string, std::string>> &items) {
    struct archive *a = archive_write_new();
    if (a == nullptr) {
        VANE_LOG(ERROR, kComponent, "archive_write_new failed (%s).", std::strerror(errno));
        return -1;
    }
    int result = 0;
    // A failure to set no compression is only logged; the format and open steps decide whether the
    // zip can be written.
    if (archive_write_add_filter_none(a) != ARCHIVE_OK) {
        VANE_LOG(ERROR, kComponent, "archive_write_add_filter_none failed (%s).", archiveError(a));
    }
    if (archive_write_set_format_zip(a) != ARCHIVE_OK) {
        VANE_LOG(ERROR, kComponent, "archive_write_set_format_zip failed (%s).", archiveError(a));
        result = -1;
    } else if (archive_write_open_FILE(a, file) != ARCHIVE_OK) {
        VANE_LOG(ERROR, kComponent, "archive_write_open_FILE failed (%s).", archiveError(a));
        result = -1;
    }
    // The loop stops at the first hard failure, but the archive is still closed and freed below.
    for (size_t i = 0; result == 0 && i < items.size(); ++i) {
        const std::string &path = items[i].first;
        struct stat st;
        // A missing item is skipped and does not fail the zip.
        if (::stat(path.c_str(), &st) != 0) {
            VANE_LOG(ERROR, kComponent, "stat failed %s (%s).", path.c_str(), std::strerror(errno));
            continue;
        }
        // A file is opened before its header is written, so one that cannot
        // be read leaves no empty entry behind.
        int fd = -1;
        if (S_ISREG(st.st_mode)) {
            // O_NONBLOCK stops open from hanging on a FIFO swapped in after stat. fstat on the
            // descriptor then checks again that it is a regular file, so the size written matches
            // the file actually opened.
            fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
                VANE_LOG(ERROR, kComponent, "Open %s failed (%s).", path.c_str(),
                         std::strerror(fd < 0 ? errno : EINVAL));
                if (fd >= 0) {
                    ::close(fd);
                }
                continue;
            }
        }
        struct archive_entry *entry = archive_entry_new();
        if (entry == nullptr) {
            VANE_LOG(ERROR, kComponent, "archive_entry_new failed (%s).", std::strerror(errno));
            if (fd >= 0) {
                ::close(fd);
            }
            result = -1;
            break;
        }
        archive_entry_set_pathname(entry, items[i].second.c_str());
        // The copied stat supplies size and times; the type and permissions are set again below.
        archive_entry_copy_stat(entry, &st);
        // Regular files get 0644 whatever their own mode. Every other item is written as a folder
        // of size 0 with its own permission bits.
        if (fd >= 0) {
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_perm(entry, 0644);
        } else {
            archive_entry_set_filetype(entry, AE_IFDIR);
            archive_entry_set_perm(entry, st.st_mode & 07777);
            archive_entry_set_size(entry, 0);
        }
        // A failed header or data write ends the loop through result.
        if (archive_write_header(a, entry) != ARCHIVE_OK) {
            VANE_LOG(ERROR, kComponent, "archive_write_header failed (%s).", archiveError(a));
            result = -1;
        } else if (fd >= 0 && !writeFileData(a, fd, st.st_size)) {
            result = -1;
        }
        if (fd >= 0) {
            ::close(fd);
        }
        archive_entry_free(entry);
    }
    // Closing finishes the zip's directory. A close failure is recorded only when nothing failed
    // before, so the first error's log stands.
    if (archive_write_close(a) != ARCHIVE_OK && result == 0) {
        VANE_LOG(ERROR, kComponent, "archive_write_close failed (%s).", archiveError(a));
        result = -1;
    }
    // Only the archive object is freed; the stream stays open for the caller to flush and close.
    archive_write_free(a);
    return result;
}

ExportLogWindow::ExportLogWindow(QWidget *parent) : QDialog(parent) {
    const DPIinfo &dpi = DPIinfo::getInstance();
    setWindowTitle(StrTable::LoadStr(kAppName));
    setWindowIcon(QIcon(getGlobalImage("app_img")));
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);
    setStyleSheet(dpi.getScaledStyleSheet(QStringLiteral("QDialog { background-color: white;}")));
    // Fixed at 480 by 220 points, scaled by DPI.
    setFixedSize(scaled(480), scaled(220));

    m_infoLabel = new QLabel(this);
    m_infoLabel->setWordWrap(true);
    m_infoLabel->setText(QStringLiteral("<div style=\"%1\">%2</div>")
                             .arg(dpi.getScaledStyleSheet(QStringLiteral("line-height: 20px;")),
                                  StrTable::LoadStr(kExportInfo)));
    m_infoLabel->setStyleSheet(dpi.getScaledStyleSheet(
        QStringLiteral("QLabel {color: #2E3032; font-size: 13px; border: 0px}")));

    auto bullet = [this] {
        auto *label = new QLabel(this);
        label->setPixmap(getGlobalImage("icn_bullet_point"));
        label->setFixedSize(scaled(12), scaled(20));
        return label;
    };
    m_firstBullet = bullet();
    m_secondBullet = bullet();
    m_firstItem = new QLabel(StrTable::LoadStr(kMacOsInfoDesc), this);
    // The catalogue text has a placeholder, which the application name fills.
    m_secondItem =
        new QLabel(StrTable::LoadStr(kClientLogDesc).arg(StrTable::LoadStr(kAppName)), this);
    for (QLabel *item : {m_firstItem, m_secondItem}) {
        item->setStyleSheet(getStyleSheet("normal_text"));
        item->setFixedHeight(scaled(30));
    }
    m_exportButton = new VaneButton(StrTable::LoadStr(kExport), VaneButtonApply);
    m_cancelButton = new VaneButton(StrTable::LoadStr(kCancel), VaneButtonCancel);

    auto *content = new QVBoxLayout;
    content->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    content->setSpacing(0);
    content->addSpacing(scaled(5));
    content->addWidget(m_infoLabel);
    content->addSpacing(scaled(5));
    content->addSpacing(scaled(8));
    for (auto row : {std::make_pair(m_firstBullet, m_firstItem),
                     std::make_pair(m_secondBullet, m_secondItem)}) {
        // Each bullet sits in its own column, pushed down 5 points to line up with its item's
        // text.
        auto *bulletColumn = new QVBoxLayout;
        bulletColumn->setSpacing(0);
        bulletColumn->addSpacing(scaled(5));
        bulletColumn->addWidget(row.first);
        auto *line = new QHBoxLayout;
        line->setSpacing(0);
        line->addLayout(bulletColumn);
        line->addSpacing(scaled(8));
        line->addWidget(row.second);
        content->addLayout(line);
    }
    auto *buttons = new QHBoxLayout;
    buttons->setAlignment(Qt::AlignRight);
    buttons->addWidget(m_cancelButton);
    buttons->addSpacing(scaled(10));
    buttons->addWidget(m_exportButton);

    // On a screen smaller than the window its content scrolls.
    auto *outer = new QVBoxLayout(VaneScreenFit::install(this));
    outer->setContentsMargins(scaled(20), scaled(12), scaled(20), scaled(20));
    outer->setSpacing(0);
    outer->setAlignment(Qt::AlignTop);
    outer->addLayout(content);
    outer->addStretch();
    outer->addLayout(buttons);

    connect(m_exportButton, &QPushButton::clicked, this, &ExportLogWindow::slotExportBtnClicked);
    // Cancel only closes; the dialog keeps no state from the previous export.
    connect(m_cancelButton, &QPushButton::clicked, this, &QDialog::close);
}

void ExportLogWindow::slotExportBtnClicked() {
    // The buttons are disabled and events processed once so the change is painted before the work
    // blocks the thread.
    m_exportButton->setEnabled(false);
    m_cancelButton->setEnabled(false);
    QCoreApplication::processEvents();
    QApplication::setOverrideCursor(Qt::WaitCursor);

    const QString logFolder = UIPathManager::getInstance().getPath(QStringLiteral("log_path"));
    // The parent is log_path's parent and the working folder is its data subfolder: log_path
    // /x/app/logs gives /x/app and /x/app/data/. The trailing slash is kept for command lines,
    // while `working` drops it.
    const QString parentFolder =
        QDir::cleanPath(QFileInfo(logFolder + QStringLiteral("/../")).absoluteFilePath());
    const QString workingFolder = parentFolder + QStringLiteral("/data/");
    const QString working = QDir::cleanPath(workingFolder);

    QString zipFolder = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    if (!isFolder(zipFolder)) {
        zipFolder = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
        if (!isFolder(zipFolder)) {
            zipFolder = parentFolder;
        }
    }
    // The name uses local time to the second; a second export within the same second opens the
    // same name with O_TRUNC.
    const QString zipPath =
        zipFolder + QStringLiteral("/nvq_debuglog_") +
        QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd_hhmmss")) +
        QStringLiteral(".zip");
    // Recorded before any work, so it is set even when the export fails.
    m_lastZipPath = zipPath;

    std::vector<std::pair<std::string, std::string>> items;

    // Crash and panic reports, named in the zip by their path on the Mac.
    const QString reportFolder = WindowSettings::crashReportFolder();
    // Listed at the host location, but each report is named in the zip by its Mac path.
    for (const QString &name : entriesOf(host(reportFolder))) {
        const QString macPath = reportFolder + QLatin1Char('/') + name;
        if (macPath.contains(kDaemonName) || macPath.contains(kPanic)) {
            items.emplace_back(host(macPath).toStdString(), macPath.toStdString());
        }
    }

    // Command outputs and database copies stay in a folder of this user
    // alone, removed with everything in it at the end.
    QTemporaryDir privateFolder(QDir::tempPath() + QStringLiteral("/nvq_export_XXXXXX"));
    if (!privateFolder.isValid()) {
        VANE_LOG(ERROR, kComponent, "Cannot create a temporary folder (%s).",
                 qPrintable(privateFolder.errorString()));
    }
    std::vector<QString> outputs;
    // Without the private folder no command runs at all.
    for (const CollectCommand &command : vCollectCommands) {
        if (!privateFolder.isValid()) {
            break;
        }
        const QString output = privateFolder.filePath(command.outputName);
        // Recorded before running, so a timed-out command's file is removed too.
        outputs.push_back(output);
        if (runCollectCommand(command, workingFolder, output)) {
            items.emplace_back(output.toStdString(), command.outputName.toStdString());
            QCoreApplication::processEvents();
        }
    }

    // The daemon's own files are root's alone (its system database holds the
    // link's secrets). Anyone else gets what may leave the Mac from the
    // daemon: its logs and the sanitised databases, in a folder of their own.
    const QString handedOver = readableByThisUser(working) ? QString() : daemonCopies();
    const QString daemonLogs =
        (handedOver.isEmpty() ? working : handedOver) + QStringLiteral("/log");
    // The folder item comes first as a folder entry, then its files as "log/<name>". A missing
    // folder fails stat in createZip and lists no files.
    items.emplace_back(daemonLogs.toStdString(), "log");
    for (const QString &name : entriesOf(daemonLogs)) {
        items.emplace_back((daemonLogs + QLatin1Char('/') + name).toStdString(),
                           "log/" + name.toStdString());
    }

    for (const std::string &database : {system_db_name, log_db_name}) {
        // The daemon's copies are already sanitised and are taken as they are; otherwise each
        // database is sanitised here into the private folder.
        if (!handedOver.isEmpty()) {
            // Sanitised by the daemon; stat'ed by the zip writer like any item.
            items.emplace_back(handedOver.toStdString() + "/" + database, database);
            continue;
        }
        if (!privateFolder.isValid()) {
            break;
        }
        const std::string source = working.toStdString() + "/" + database;
        const std::string copy =
            privateFolder.filePath(QString::fromStdString(database)).toStdString();
        struct stat st;
        // A missing source database is logged and left out of the zip.
        if (::stat(source.c_str(), &st) != 0) {
            VANE_LOG(ERROR, kComponent, "stat failed %s (%s).", source.c_str(),
                     std::strerror(errno));
        } else if (SanitisedDatabaseCopy::make(source, copy) == 0) {
            items.emplace_back(copy, database);
        }
    }

    bool failed = false;
    FILE *stream = nullptr;
    const QByteArray nativeZip = QFile::encodeName(zipPath);
    // O_CLOEXEC keeps the descriptor out of the osascript processes started later.
    const int fd = ::open(nativeZip.constData(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        // If fdopen fails, no stream owns the descriptor, so it is closed here.
        stream = ::fdopen(fd, "w+");
        if (stream == nullptr) {
            ::close(fd);
        }
    }
    if (stream == nullptr || createZip(stream, items) != 0) {
        VANE_LOG(ERROR, kComponent, "Fail to create zip file");
        failed = true;
    } else if (QFileInfo::exists(zipPath)) {
        // Buffered bytes are flushed before the Finder is asked to show the file.
        if (std::fflush(stream) != 0) {
            VANE_LOG(ERROR, kComponent, "Fail to create zip file");
            failed = true;
        } else {
            revealInFinder(zipPath);
        }
    } else {
        VANE_LOG(ERROR, kComponent, "Export log achive does not exist.");
    }
    // fclose also closes the descriptor; its failure counts only if nothing failed before.
    if (stream != nullptr && std::fclose(stream) != 0 && !failed) {
        VANE_LOG(ERROR, kComponent, "Fail to create zip file");
        failed = true;
    }

    if (!handedOver.isEmpty() && !QDir(handedOver).removeRecursively()) {
        VANE_LOG(ERROR, kComponent, "Cannot remove the daemon's copies for the export");
    }
    // Command outputs are removed here; the database copies go with the temporary folder.
    for (const QString &output : outputs) {
        const QByteArray native = QFile::encodeName(output);
        if (QFileInfo::exists(output) && ::unlink(native.constData()) != 0) {
            VANE_LOG(ERROR, kComponent, "Target file '%s' removed failure, error: %d",
                     native.constData(), errno);
        }
    }

    QApplication::restoreOverrideCursor();
    if (failed) {
        // A half-written zip is of no use to anyone: it goes, and the user hears of it.
        ::unlink(nativeZip.constData());
        showWarningMsg(StrTable::LoadStr(kAppName), StrTable::LoadStr(kInternalError), this);
    }
    m_exportButton->setEnabled(true);
    m_cancelButton->setEnabled(true);
    // The dialog closes whether or not the export succeeded.
    close();
}
