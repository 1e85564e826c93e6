// macsimd: plays a Mac's storage stack for the sandbox. Usage:
//   macsimd --root <folder> [--fixture <mac.json>]
// The Mac lives in <folder>/.macsim/state/mac.json; the first start copies it
// from the fixture, later starts go on from the state.
#include "macsim/daemon/command_table.h"
#include "macsim/daemon/sim_mac.h"
#include "macsim/daemon/sim_server.h"
#include "macsim/daemon/storage_sim.h"

#include "macsim/sim_link.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

macsimd::SimServer *g_server = nullptr;

void onSignal(int) {
    if (g_server != nullptr) {
        g_server->stop();
    }
}

// A folder of ours: created 0700 (others may only pass through with 0711),
// never a link, never someone else's.
bool privateFolder(const std::string &path, mode_t mode = 0700) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "macsimd: cannot create %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid()) {
        std::fprintf(stderr, "macsimd: %s is not a folder of this user\n", path.c_str());
        return false;
    }
    return ::chmod(path.c_str(), mode) == 0;
}

int usage() {
    std::fprintf(stderr, "usage: macsimd --root <folder> [--fixture <mac.json>]\n");
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    std::string root;
    std::string fixture;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--root" && i + 1 < argc) {
            root = argv[++i];
        } else if (arg == "--fixture" && i + 1 < argc) {
            fixture = argv[++i];
        } else {
            return usage();
        }
    }
    // The simulator keeps everything inside its sandbox: no root folder, no start.
    if (root.empty() || root == "/" || root.front() != '/') {
        return usage();
    }
    ::setenv("HALCYRA_ROOT", root.c_str(), 1);

    const std::string folder = macsim::simFolder();
    // Other users reach the socket in it (for the tools any user may run),
    // never the state.
    if (!privateFolder(folder, 0711) || !privateFolder(folder + "/state")) {
        return 1;
    }
    macsimd::SimMac mac;
    std::string error;
    if (!mac.open(folder + "/state/mac.json", fixture, error)) {
        std::fprintf(stderr, "macsimd: %s\n", error.c_str());
        return 1;
    }
    mac.createMountFolders();
    mac.createPrivacyDatabase();

    macsimd::CommandTable table;
    macsimd::registerDiskTools(table);
    macsimd::registerVolumeAdminTools(table);
    macsimd::registerSnapshotCalls(table);
    macsimd::registerHostTools(table);
    macsimd::registerUserCalls(table);
    macsimd::registerAccountTools(table);
    macsimd::registerKeychainTools(table);

    macsimd::registerZoneTools(table);
    macsimd::registerLogTools(table);
    macsimd::registerEventCalls(table);
    // Raw images first: the update images' hdiutil hands other uses on to it.
    macsimd::registerStorageTools(table);
    macsimd::registerAsr(table);
    macsimd::registerUpdateImageTools(table);
    macsimd::SimServer server(mac, table);
    macsimd::startStorage(mac, server.macLock());
    if (!server.listen(macsim::simSocketPath(), error)) {
        std::fprintf(stderr, "macsimd: %s\n", error.c_str());
        return 1;
    }
    g_server = &server;
    struct sigaction action {};
    action.sa_handler = onSignal;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    const std::string pidFile = folder + "/macsimd.pid";
    if (FILE *out = std::fopen(pidFile.c_str(), "w")) {
        std::fprintf(out, "%d\n", static_cast<int>(::getpid()));
        std::fclose(out);
    }
    server.run();
    g_server = nullptr;
    ::unlink(pidFile.c_str());
    // Connections still hanging are detached threads; leave without
    // running destructors under them.
    std::fflush(nullptr);
    std::_Exit(0);
}
