// Prepares or stops a sandbox that plays a Mac:
//   macsim-sandbox start <root> [<fixture name or file>]
//   macsim-sandbox stop <root>
// After start, run code with HALCYRA_ROOT=<root>.
#include "testing/sandbox/mac_sandbox.h"

#include <cstdio>
#include <string>

int main(int argc, char **argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (argc < 3 || (command != "start" && command != "stop") || argv[2][0] != '/') {
        std::fprintf(stderr, "usage: macsim-sandbox start <absolute root> [fixture]\n"
                             "       macsim-sandbox stop <absolute root>\n");
        return 2;
    }
    vanetest::MacSandbox sandbox(argv[2]);
    std::string error;
    if (command == "start") {
        if (!sandbox.start(argc > 3 ? argv[3] : "apple-silicon", error)) {
            std::fprintf(stderr, "macsim-sandbox: %s\n", error.c_str());
            return 1;
        }
        std::printf("HALCYRA_ROOT=%s\nmacsimd pid %d\n", sandbox.root().c_str(), sandbox.pid());
        return 0;
    }
    if (!sandbox.stop(error)) {
        std::fprintf(stderr, "macsim-sandbox: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
