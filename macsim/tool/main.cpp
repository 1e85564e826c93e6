// The Mac's command-line tools in the sandbox: one program installed under
// each tool's path (diskutil, mount, df, bless, ...). It forwards its name
// and arguments to macsimd and prints the answer as the tool would.
#include "macsim/sim_link.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

void writeAll(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) {
            return;
        }
        done += static_cast<size_t>(n);
    }
}

} // namespace

int main(int argc, char **argv) {
    const char *slash = std::strrchr(argv[0], '/');
    const std::string tool = slash != nullptr ? slash + 1 : argv[0];
    Json::Value request;
    request["op"] = "run";
    request["tool"] = tool;
    request["args"] = Json::arrayValue;
    for (int i = 1; i < argc; ++i) {
        request["args"].append(argv[i]);
    }
    // Secrets reach the bundle tool on standard input, never in its arguments.
    if (tool == "nvqbackupservicectrl") {
        std::string input;
        char buffer[4096];
        ssize_t n = 0;
        while ((n = ::read(STDIN_FILENO, buffer, sizeof(buffer))) > 0) {
            input.append(buffer, static_cast<size_t>(n));
        }
        request["input"] = input;
    }
    // Output may come in pieces before the answer (asr's progress lines).
    request["stream"] = true;
    std::string error;
    const int fd = macsim::simConnect(error);
    Json::Value reply;
    if (fd < 0) {
        std::fprintf(stderr, "%s: %s\n", tool.c_str(), error.c_str());
        return 1;
    }
    // A refusal may come before our request is out: read it anyway.
    macsim::writeFrame(fd, request);
    for (;;) {
        if (!macsim::readFrame(fd, reply)) {
            std::fprintf(stderr, "%s: macsimd closed the connection\n", tool.c_str());
            return 1;
        }
        if (reply.isMember("refused")) {
            std::fprintf(stderr, "%s: refused by macsimd: %s\n", tool.c_str(),
                         reply["refused"].asString().c_str());
            return 1;
        }
        if (!reply["partial"].asBool()) {
            break;
        }
        writeAll(STDOUT_FILENO, reply["stdout"].asString());
    }
    ::close(fd);
    writeAll(STDOUT_FILENO, reply["stdout"].asString());
    writeAll(STDERR_FILENO, reply["stderr"].asString());
    return reply["status"].asInt();
}
