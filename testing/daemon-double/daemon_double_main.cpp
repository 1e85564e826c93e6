// The daemon double as a program, for demos of the desktop application:
// serves the local socket under HALCYRA_ROOT until SIGINT or SIGTERM, answers
// "get_status" with a linked, idle daemon whose activity log grows by one
// entry per poll, and every other action with an empty map.
//
//   HALCYRA_ROOT=/tmp/demo vane-daemon-double [--status WORD] [--server ADDRESS]
//       [--user NAME] [--updating | --update-error]

#include "testing/daemon-double/daemon_double.h"

#include "macsim/host_root.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

namespace {

volatile std::sig_atomic_t g_stop = 0;

void onSignal(int) {
    g_stop = 1;
}

int usage(const char *program) {
    std::fprintf(stderr,
                 "usage: %s [--status WORD] [--server ADDRESS] [--user NAME] "
                 "[--updating | --update-error]\n",
                 program);
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    vanetest::DaemonDouble::StatusScript script;
    std::string server = "192.0.2.10";
    std::string user = "admin";
    std::string serviceStatus;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--status" && hasValue) {
            script.status = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 0));
        } else if (arg == "--server" && hasValue) {
            server = argv[++i];
        } else if (arg == "--user" && hasValue) {
            user = argv[++i];
        } else if (arg == "--updating") {
            serviceStatus = "updating";
        } else if (arg == "--update-error") {
            serviceStatus = "update_error";
        } else {
            return usage(argv[0]);
        }
    }
    script.connection["address"] = server;
    script.connection["username"] = user;
    script.connection["port"] = 5510;
    script.proxy["use_proxy"] = false;

    if (!serviceStatus.empty()) {
        const std::string folder = macsim::hostPath("/Library/Norvane/Halcyra/data");
        std::filesystem::create_directories(folder);
        std::ofstream(folder + "/service-status") << serviceStatus;
    }

    vanetest::DaemonDouble daemon;
    daemon.setStatusScript(script);
    if (daemon.start() != 0) {
        std::fprintf(stderr, "cannot listen at %s\n", daemon.socketPath().c_str());
        return 1;
    }
    std::printf("listening at %s\n", daemon.socketPath().c_str());
    std::fflush(stdout);

    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    while (g_stop == 0) {
        ::pause();
    }
    daemon.stop();
    std::printf("%zu requests served\n", daemon.requests().size());
    return 0;
}
