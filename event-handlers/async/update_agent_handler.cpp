/*
 * Carries out the agent's self-update for async events: handle sends "start" to startUpdateAgent
 * and "finish" to finishUpdateAgent. startUpdateAgent compares the server's build with the agent's
 * own. Only when the server's build is higher does it download the installer image into a private
 * folder, retrying and waiting as the server asks, give the image a versioned name, confirm the
 * download and call createInstallProcess. createInstallProcess copies the package out of the
 * attached image, checks its signature with the package tool and launches the installer in a
 * detached grandchild. Failures go through fail, which compares the reason with the last one under
 * a mutex and queues a retried "finish" event; success paths clear the stored reason.
 */
#include "event-handlers/async/update_agent_handler.h"

#include "connection/server_requester.h"
#include "core/lib/config/config.h"
#include "core/lib/log/logger.h"
#include "core/lib/tmpname/tmp_name_gen.h"
#include "core/lib/version/agent_version.h"
#include "lib/file-op/file_op.h"
#include "lib/mac-utils/command_template.h"
#include "lib/mac-utils/property_list.h"
#include "lib/mac-utils/shell_quote.h"
#include "lib/mac-utils/spawn_program.h"
#include "lib/protocol/pobject.h"
#include "lib/utils/utils.h"
#include "log/activity_log.h"
#include "macsim/clock.h"
#include "macsim/host_root.h"
#include "platform/mac/cmd_runner.h"
#include "platform/mac/device_info.h"
#include "platform/mac/paths.h"
#include "system-db/backup_data_manager.h"
#include "threads/async_event.h"
#include "threads/async_event_list.h"
#include "threads/thread_communicator.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

const char kComponent[] = "default_component";
constexpr int kRequestTimeoutSeconds = 10;
// The number of request attempts in each download round before the update fails.
constexpr int kDownloadTries = 11;
constexpr int kMaxDelaySeconds = 300;
// The number of runs allowed for the detach command, which is passed to executeCmd as its count.
constexpr int kDetachTries = 5;
const char kProductName[] = "Norvane Halcyra Agent";
const char kPackageName[] = "Halcyra.pkg";
const char kUpdateFolderName[] = "norvane-agent-update";
const char kInstallerTool[] = "/usr/sbin/installer";
const char kPackageTool[] = "/usr/sbin/pkgutil";
constexpr int kSignatureCheckTimeoutSeconds = 120;
// The settings file under the application folder and its key naming the
// certificate identity that signs our installer packages.
const char kSettingsFile[] = "/bin/agent.config";
const char kSigningIdentityKey[] = "InstallerSigningIdentity";
const char kDefaultSigningIdentity[] = "Developer ID Installer: Norvane Inc. (NRV8H2C4QX)";
// What the package tool says of a package signed with a distribution
// certificate whose chain the Mac trusts.
const char kTrustedStatus[] =
    "Status: signed by a developer certificate issued by Apple for distribution";

// The mutex guards g_lastFailure, which fail compares and sets and resetRecordedFailure clears.
std::mutex g_failureMutex;
std::string g_lastFailure;

// The build number in its four-digit form; false when the text is not a
// decimal number (a reply we cannot compare with).
bool compatibleBuild(const std::string &text, int &build) {
    // At most 18 digits always fits an unsigned long long, so strtoull cannot overflow here. Empty
    // or signed text is rejected.
    if (text.empty() || text.size() > 18 ||
        !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); })) {
        return false;
    }
    // Only the last four digits count. For example, "20240123" gives 123, which is later printed
    // as "0123".
    build = static_cast<int>(std::strtoull(text.c_str(), nullptr, 10) % 10000);
    return true;
}

bool serviceAborting() {
    return BackupDataManager::getInstance()->isServiceAbort();
}

// A folder only the daemon's user can enter: created 0700, or an existing one
// that is a real folder (not a link) owned by us, tightened to 0700.
bool makePrivateFolder(const std::string &path) {
    // An existing path is not an error here, because it is checked below instead of trusted.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        return false;
    }
    struct stat info {};
    // lstat does not follow a link, so a link placed at the path fails the directory test. So does
    // a folder owned by another user.
    if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
        return false;
    }
    // chmod runs only when the mode is not already exactly 0700, including the setuid, setgid and
    // sticky bits.
    return (info.st_mode & 07777) == 0700 || ::chmod(path.c_str(), 0700) == 0;
}

// Copies a file into a new file that nobody else can have prepared: the
// target is created exclusively and no link is followed on either side. A
// copy that ends short of the source's size is a failure.
bool copyExclusive(const std::string &from, const std::string &to) {
    // With O_NOFOLLOW, a source that is itself a link fails to open rather than being read
    // through.
    const int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) {
        return false;
    }
    struct stat info {};
    // Only regular files are copied, so their size from fstat can be compared with the bytes
    // copied.
    if (::fstat(in, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(in);
        return false;
    }
    // O_EXCL makes the open fail if anything already exists at the target, so no file prepared in
    // advance is written into.
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        ::close(in);
        return false;
    }
    std::vector<char> buffer(1 << 20);
    unsigned long long copied = 0;
    bool ok = true;
    for (;;) {
        const ssize_t got = ::read(in, buffer.data(), buffer.size());
        if (got < 0) {
            // A read interrupted by a signal is retried. Any other read error ends the copy as
            // failed.
            ok = errno == EINTR;
            if (ok) {
                continue;
            }
            break;
        }
        if (got == 0) {
            break;
        }
        ssize_t done = 0;
        // write may take fewer bytes than asked, so the rest of the chunk is written until all
        // `got` bytes are out. A zero or negative result fails the copy.
        while (done < got) {
            const ssize_t put = ::write(out, buffer.data() + done, static_cast<size_t>(got - done));
            if (put <= 0) {
                ok = false;
                break;
            }
            done += put;
        }
        if (!ok) {
            break;
        }
        copied += static_cast<unsigned long long>(got);
    }
    // A source that shrank or grew while being read gives a count different from the size taken at
    // open, and the copy fails.
    ok = ok && copied == static_cast<unsigned long long>(info.st_size);
    // The result of closing the target is checked, because close can report a write error that
    // came too late for write.
    ok = ::close(out) == 0 && ok;
    ::close(in);
    // A failed copy leaves no partial target behind.
    if (!ok) {
        ::unlink(to.c_str());
    }
    return ok;
}

// Strips spaces, tabs and carriage returns at both ends. A line of only those characters gives an
// empty string.
std::string trimmed(const std::string &line) {
    const size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos) {
        return std::string();
    }
    return line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
}

// The identity that must have signed the package: the setting, else ours.
std::string signingIdentity() {
    // The settings file path is the application folder plus "/bin/agent.config".
    Config settings(Paths::getInstance()->getAppFolderPath() + kSettingsFile);
    const std::string identity = trimmed(settings[kSigningIdentityKey]);
    // A missing or blank setting falls back to the built-in identity.
    return identity.empty() ? kDefaultSigningIdentity : identity;
}

// Whether the package tool finds the package signed, with a certificate the
// Mac trusts for distribution, by `identity` (the first certificate of the
// chain). The package runs as root, so nothing less will do.
bool signedBy(Executor &runner, const std::string &package, const std::string &identity) {
    const std::string command =
        std::string(kPackageTool) + " --check-signature " + shell::quote(package);
    const ExecuteResult result =
        runner.executeCmd(command, 1, kSignatureCheckTimeoutSeconds, true, false);
    // A nonzero exit from the package tool means the package is unsigned or the check failed, and
    // both are rejected.
    if (result.exitCode != 0) {
        return false;
    }
    std::istringstream lines(result.output);
    std::string line;
    bool trusted = false;
    bool chain = false;
    // The status line must come before the first chain entry, because the scan ends at the line
    // starting with "1. ".
    while (std::getline(lines, line)) {
        const std::string text = trimmed(line);
        if (text == kTrustedStatus) {
            trusted = true;
        } else if (text == "Certificate Chain:") {
            chain = true;
        } else if (chain && text.compare(0, 3, "1. ") == 0) {
            // substr(3) drops the "1. " prefix, so the remaining text must equal the identity
            // exactly.
            return trusted && text.substr(3) == identity;
        }
    }
    // Output with no first chain entry is treated as unsigned.
    return false;
}

} // namespace

// A tmp path of "/tmp" or "/tmp/" gives "/tmp/" followed by the folder name. An empty tmp path
// gives the bare name, which startUpdateAgent rejects before using it.
std::string UpdateAgentHandler::updateFolder() {
    std::string tmp = Paths::getInstance()->getTmpPath();
    if (!tmp.empty() && tmp.back() != '/') {
        tmp += '/';
    }
    return tmp + kUpdateFolderName;
}

void UpdateAgentHandler::resetRecordedFailure() {
    std::lock_guard<std::mutex> lock(g_failureMutex);
    g_lastFailure.clear();
}

int UpdateAgentHandler::handle(const AsyncEvent &event) {
    const std::string subaction = event.content["subaction"].asString();
    if (subaction == "start") {
        return startUpdateAgent();
    }
    if (subaction == "finish") {
        return finishUpdateAgent();
    }
    return 0;
}

// Every failure path returns -1 and queues a "finish" event, so the server hears that the attempt
// ended even when the activity log entry is skipped.
int UpdateAgentHandler::fail(const std::string &reason) {
    // A retried start that fails the same way again adds no new entry: the
    // activity log would otherwise fill with copies of one failure.
    bool record = false;
    {
        std::lock_guard<std::mutex> lock(g_failureMutex);
        record = reason != g_lastFailure;
        g_lastFailure = reason;
    }
    if (record) {
        InsertActivityLog(vanenvk::LOG_LOG_PC_UPDATE_AGENT_ERROR, std::string(), false, true);
    }
    AsyncEvent finish;
    finish.type = "update_agent";
    // The finish event is marked for retry and not unique, so each failure queues its own event.
    finish.retry = true;
    finish.unique = false;
    finish.content["subaction"] = "finish";
    AsyncEventList::getInstance()->addEvent(finish);
    ThreadCommunicator::getInstance()->notifyNewEvent();
    return -1;
}

int UpdateAgentHandler::startUpdateAgent() {
    PObject request;
    PObject response;
    request["action"] = "query_server_info";
    if (requestServer(request, response, true, kRequestTimeoutSeconds, "") != 0) {
        VANE_LOG(ERROR, kComponent, "UpdateAgentHandler: query_server_info failed");
        return fail("query_server_info");
    }
    int serverBuild = 0;
    const std::string buildText = response["package_version"]["build"].asString();
    if (!compatibleBuild(buildText, serverBuild)) {
        VANE_LOG(ERROR, kComponent, "UpdateAgentHandler: server build '%s' is not a number",
                 buildText.c_str());
        return fail("bad build");
    }
    const int ownBuild = std::atoi(vanenvk::kAgentVersionBuild);
    // An equal or newer own build ends the update with 0. It also clears the last failure, so a
    // later failure is logged again.
    if (ownBuild >= serverBuild) {
        VANE_LOG(INFO, kComponent, "UpdateAgentHandler: agent is newer or equal to server version");
        resetRecordedFailure();
        return 0;
    }

    const std::string folder = updateFolder();
    // The folder name is built before this check, but it is used only after the tmp path is known
    // to be non-empty.
    if (Paths::getInstance()->getTmpPath().empty()) {
        VANE_LOG(ERROR, kComponent, "Failed to get utf8 temp path");
        return fail("temp path");
    }
    if (!makePrivateFolder(folder)) {
        VANE_LOG(ERROR, kComponent, "Failed to prepare the private folder '%s' for the installer",
                 folder.c_str());
        return fail("private folder");
    }
    ServerRequester downloader;
    // The downloaded file is written under the private folder, and its path comes back in the
    // reply.
    downloader.setDefaultLocation(folder);
    downloader.setTimeout(kRequestTimeoutSeconds);

    PObject download;
    download["action"] = "download_installer";
    download["subaction"] = "start_download";
    download["os_type"] = DeviceInfo::getInstance().getOsDistro();
    download["arch"] = DeviceInfo::getInstance().getOsArch();
    PObject reply;
    int delay = 0;
    for (;;) {
        bool sent = false;
        // One round allows up to kDownloadTries attempts and checks for service abort before each.
        // `sent` ends the round at the first attempt that gets through.
        for (int attempt = 0; attempt < kDownloadTries && !sent; ++attempt) {
            if (serviceAborting()) {
                return fail("abort");
            }
            // The reply is reset each attempt, so a failed attempt leaves no stale fields for the
            // checks below.
            reply = PObject();
            // Each attempt sends a copy, so `download` stays as built for later attempts and for
            // the log line, whatever the call does with its argument.
            PObject copy = download;
            if (downloader.requestServer(copy, reply, true) != 0) {
                VANE_LOG(ERROR, kComponent, "Failed to request server with %s",
                         download.toString().c_str());
                continue;
            }
            sent = true;
        }
        if (!sent) {
            return fail("download");
        }
        if (!reply.hasMember("delay")) {
            break;
        }
        // The server is not ready to hand out the installer yet.
        const int grown = std::rand() % 5 + 2 * delay;
        delay = std::min(grown, kMaxDelaySeconds);
        VANE_LOG(INFO, kComponent, "Auto updating download installer need delay %d", delay);
        // The wait is spent one second at a time, so an aborting service is noticed within a
        // second.
        for (int second = 0; second < delay; ++second) {
            if (serviceAborting()) {
                return fail("abort");
            }
            macsim::sleepFor(std::chrono::seconds(1));
        }
    }

    const PObject &received = reply["file"]["data"];
    // A reply without binary file data leaves the path empty. That case is rejected below, after
    // the name is built.
    const std::string receivedPath = received.isBinary() ? received.asBinary().path : "";
    const PObject &version = reply["server"]["package_version"];
    char build[16];
    std::snprintf(build, sizeof build, "%04d", serverBuild);
    // The name is built as product-major.minor.mini-build plus the distro's installer extension.
    // For example, version 2.5.1 with build 123 gives "…-2.5.1-0123" followed by the extension.
    const std::string fileName =
        std::string(kProductName) + "-" + std::to_string(version["major"].asUInt32()) + "." +
        std::to_string(version["minor"].asUInt32()) + "." +
        std::to_string(version["mini"].asUInt32()) + "-" + build +
        GetDistroInstallerExtension(DeviceInfo::getInstance().getOsDistro());
    const std::string installerPath = folder + "/" + fileName;

    if (receivedPath.empty()) {
        VANE_LOG(ERROR, kComponent, "The server sent no installer");
        return fail("no installer");
    }
    // An earlier installer with the same name is renamed to a temporary name and then removed. A
    // failure here is only logged, because the rename below replaces the target anyway.
    if (IsFileExist(installerPath)) {
        const std::string aside = folder + "/" + TmpNameGen::getInstance().getTmpName();
        if (FSRename(installerPath, aside) != 0 || FSRemove(aside) != 0) {
            VANE_LOG(ERROR, kComponent, "Failed to remove existed installer at %s", aside.c_str());
        }
    }
    // errno is saved before FSRemove can change it. The received file is deleted, so a failed move
    // leaves nothing behind.
    if (::rename(receivedPath.c_str(), installerPath.c_str()) != 0) {
        const int error = errno;
        FSRemove(receivedPath);
        VANE_LOG(ERROR, kComponent, "Failed to move file from %s to %s(rc: %d)",
                 receivedPath.c_str(), installerPath.c_str(), error);
        return fail("move");
    }

    PObject done;
    done["action"] = "download_installer";
    done["subaction"] = "finish_download";
    PObject ignored;
    // The server is told the download finished before the install starts. A failure here stops the
    // update.
    if (requestServer(done, ignored, true, kRequestTimeoutSeconds, "") != 0) {
        VANE_LOG(ERROR, kComponent, "Failed to request download installer done request");
        return fail("finish_download");
    }
    if (createInstallProcess(installerPath) != 0) {
        VANE_LOG(ERROR, kComponent, "Failed to create install process");
        return fail("install");
    }
    resetRecordedFailure();
    return 0;
}

int UpdateAgentHandler::finishUpdateAgent() {
    PObject request;
    PObject response;
    request["action"] = "download_installer";
    request["subaction"] = "finish_update";
    if (requestServer(request, response, true, kRequestTimeoutSeconds, "") != 0) {
        VANE_LOG(ERROR, kComponent, "Failed to request server for finish update");
        return -1;
    }
    return 0;
}

int UpdateAgentHandler::createInstallProcess(const std::string &installerPath) {
    CmdRunner runner;
    PropertyList info;
    const std::string attach =
        CommandTemplate::getInstance().getFilledCommand("attach-img", installerPath);
    // Attaching the image yields a property list describing the mounted entities.
    if (runner.executeAndGetPropertyList(attach, info, 1, 0, true) != 0) {
        VANE_LOG(ERROR, kComponent, "failed to get dmg info from installer");
        return -1;
    }
    // The first system entity's mount point is used. An empty value means the image did not mount
    // where expected.
    const std::string mountPoint = info["system-entities"][0UL]["mount-point"].asString();
    if (mountPoint.empty()) {
        VANE_LOG(ERROR, kComponent, "failed to get mount_point %s", mountPoint.c_str());
        return -1;
    }

    bool copied = false;
    const size_t slash = installerPath.rfind('/');
    // The package is copied into the same folder as the image. A path without a slash has no
    // parent folder and skips the copy.
    const std::string parent = slash == std::string::npos ? "" : installerPath.substr(0, slash);
    std::string package;
    if (parent.empty()) {
        VANE_LOG(ERROR, kComponent, "failed to get parent_installer_path");
    } else {
        const std::string source = macsim::hostPath(mountPoint) + "/" + kPackageName;
        package = parent + "/" + kPackageName;
        // An earlier package of ours goes first; a link in its place is
        // removed, not followed.
        ::unlink(package.c_str());
        copied = copyExclusive(source, package);
        if (!copied) {
            VANE_LOG(ERROR, kComponent, "failed to copy from %s to %s", source.c_str(),
                     package.c_str());
        }
    }

    // The image is detached even when the copy failed, so it is not left attached. A failed detach
    // is only logged.
    const std::string detach =
        CommandTemplate::getInstance().getFilledCommand("detach-img", mountPoint);
    const ExecuteResult detached = runner.executeCmd(detach, kDetachTries, 0, true, false);
    if (detached.exitCode != 0) {
        VANE_LOG(ERROR, kComponent, "'%s' failed with %d", detach.c_str(), detached.exitCode);
    }
    if (!copied) {
        return -1;
    }
    // The package replaces the agent as root: it runs only when the Mac's
    // package tool finds it signed by us.
    const std::string identity = signingIdentity();
    // A package that fails the check is deleted, so it cannot be installed later from this folder.
    if (!signedBy(runner, package, identity)) {
        VANE_LOG(ERROR, kComponent, "The installer package '%s' is not signed by '%s'",
                 package.c_str(), identity.c_str());
        ::unlink(package.c_str());
        return -1;
    }

    // Everything the grandchild needs is prepared here: after fork in a
    // threaded process only async-signal-safe calls are allowed, so it can
    // neither log nor allocate.
    const std::string tool = macsim::hostPath(kInstallerTool);
    const std::string commandLine = "installer -pkg \"" + package + "\" -target /";
    // argv points into the strings owned by `words`, so both must live until execv. They are built
    // before fork because the child may not allocate.
    std::vector<std::string> words = {"installer", "-pkg", package, "-target", "/"};
    std::vector<char *> argv;
    for (std::string &word : words) {
        argv.push_back(&word[0]);
    }
    argv.push_back(nullptr);
    VANE_LOG(INFO, kComponent, "Run binary '%s'", commandLine.c_str());
    // The descriptor limit is read before fork, so the grandchild can close descriptors without
    // calls it may not make.
    const int descriptorLimit = spawning::descriptorLimit();

    // A double fork: the child exits at once and the installer runs in the grandchild, which no
    // longer has the daemon as its parent. The daemon waits only for the short-lived child.
    const pid_t child = ::fork();
    if (child < 0) {
        VANE_LOG(ERROR, kComponent, "Failed to fork process, errno: %d", errno);
        return -1;
    }
    if (child == 0) {
        const pid_t grandchild = ::fork();
        // Exit status 255 tells the waiting daemon that the second fork failed.
        if (grandchild < 0) {
            ::_exit(255);
        }
        if (grandchild == 0) {
            ::setsid();
            // The installer outlives the daemon it replaces: it keeps none of
            // the daemon's links and files, only the standard descriptors.
            spawning::closeDescriptorsFrom(STDERR_FILENO + 1, descriptorLimit);
            ::execv(tool.c_str(), argv.data());
            ::_exit(0);
        }
        ::_exit(0);
    }
    int status = 0;
    // waitpid is repeated while interrupted by signals, so the child's status is always collected.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // Only a normal exit with a nonzero status is treated as failure. The child exits with 0 once
    // the grandchild is forked.
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        VANE_LOG(ERROR, kComponent, "Exit status of the child was %d", WEXITSTATUS(status));
        return -1;
    }
    return 0;
}
