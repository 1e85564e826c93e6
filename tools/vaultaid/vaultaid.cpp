// vaultaid: turns its command line into one request on the daemon's local
// socket: create the hidden user in the name of an administrator of the Mac,
// or remove it. The administrator's password is read from the terminal
// without echo, or from standard input, never from the command line, where
// every local user could read it.
#include "lib/ipc/ipc_listener.h"
#include "lib/ipc/ipc_sender.h"
#include "lib/protocol/pobject.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

namespace {

constexpr int kExitOk = 0;
constexpr int kExitDaemonError = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNotDelivered = 255;

const char kUsage[] =
    "Usage: vaultaid CreateHiddenUser <administrator>\n"
    "       vaultaid RemoveHiddenUser\n"
    "       vaultaid --help\n"
    "\n"
    "Asks the backup daemon to create the hidden user it needs on Apple-silicon\n"
    "Macs, in the name of an administrator of this Mac who is a FileVault user,\n"
    "or to remove that hidden user again. The administrator's password is read\n"
    "from the terminal without echo, or from the first line of standard input.\n"
    "Run it as root or as the administrator logged in at the console.\n"
    "\n"
    "Exit status: 0 done; 1 the daemon refused or failed; 2 wrong arguments;\n"
    "255 the daemon could not be reached or did not answer.\n";

int invalid(const char *why) {
    std::fprintf(stderr, "Invalid argument: %s\nTry 'vaultaid --help'.\n", why);
    return kExitUsage;
}

// One line from the terminal with echo off, or from standard input.
bool readPassword(std::string &password) {
    const bool terminal = ::isatty(STDIN_FILENO) == 1;
    termios saved {};
    if (terminal) {
        std::fprintf(stderr, "Password: ");
        std::fflush(stderr);
        if (::tcgetattr(STDIN_FILENO, &saved) != 0) {
            return false;
        }
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    const bool read = static_cast<bool>(std::getline(std::cin, password));
    if (terminal) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        std::fprintf(stderr, "\n");
    }
    if (!password.empty() && password.back() == '\r') {
        password.pop_back();
    }
    return read;
}

int queryService(const PObject &request, PObject &reply) {
    IPCSender sender;
    if (sender.connect(kIPCSocketPath) != 0) {
        std::fprintf(stderr, "Failed to connect to service at '%s'\n", kIPCSocketPath);
        return -1;
    }
    // The request carries a password: only the daemon (root) may get it.
    if (sender.checkPeerIsTrusted() != 0) {
        std::fprintf(stderr, "Failed to connect to service at '%s': not served by root\n",
                     kIPCSocketPath);
        return -1;
    }
    if (sender.send(request) != 0) {
        // toString masks the password.
        std::fprintf(stderr, "Failed to send request to service '%s'\n",
                     request.toString().c_str());
        return -1;
    }
    if (sender.recv(reply) != 0) {
        std::fprintf(stderr, "Failed to recv response from service\n");
        return -1;
    }
    return 0;
}

const char *errorText(long long code) {
    switch (code) {
    case -1:
        return "the user does not exist on this Mac";
    case -2:
        return "the user is not an administrator";
    case -3:
        return "the user is not a FileVault user of this Mac";
    default:
        return "the daemon could not complete the request (see its log)";
    }
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        return invalid("no command given");
    }
    const std::string command = argv[1];
    if (command == "--help" || command == "-h") {
        std::fputs(kUsage, stdout);
        return kExitOk;
    }
    PObject request;
    if (command == "CreateHiddenUser") {
        if (argc != 3) {
            return invalid(argc > 3 ? "CreateHiddenUser takes only the user name; the password "
                                      "is read from the terminal or standard input"
                                    : "CreateHiddenUser needs the administrator's user name");
        }
        std::string password;
        if (!readPassword(password)) {
            std::fprintf(stderr, "vaultaid: no password was given\n");
            return kExitUsage;
        }
        request["action"] = "create_secure_token";
        request["username"] = std::string(argv[2]);
        request["password"] = password;
    } else if (command == "RemoveHiddenUser") {
        request["action"] = "remove_secure_token";
    } else {
        return invalid(("unknown command '" + command + "'").c_str());
    }

    PObject reply;
    if (queryService(request, reply) < 0) {
        std::fprintf(stderr, "Failed to send request to backup service\n");
        return kExitNotDelivered;
    }
    // Only a map is an answer. Any other value, the null one among them, is
    // what a daemon that stops in the middle of a request leaves: whether the
    // request was carried out is not known, and it is never "done".
    if (!reply.isMap()) {
        std::fprintf(stderr, "vaultaid: the daemon did not answer; whether the request was "
                             "carried out is not known (see the daemon's log)\n");
        return kExitNotDelivered;
    }
    // A refused caller gets a reply that names the refusal.
    if (reply.hasMember("refused")) {
        std::fprintf(stderr, "vaultaid: the daemon refused the request; run it as root or as "
                             "the administrator logged in at the console\n");
        return kExitDaemonError;
    }
    if (reply.hasMember("error")) {
        std::fprintf(stderr, "vaultaid: %s\n",
                     errorText(static_cast<long long>(reply["error"]["error_code"].asInt64())));
        return kExitDaemonError;
    }
    return kExitOk;
}
