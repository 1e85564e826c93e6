// Runs the backup server double by hand: vane-server-double DIR [alive=SECONDS]
// [qv_id=ID]. Makes a test certificate authority and server certificate in DIR,
// prints the port and the CA file, then serves until standard input closes.
#include "testing/server/server_double.h"
#include "testing/support/test_certificates.h"

#include <cstdlib>
#include <iostream>
#include <string>

int main(int argc, char **argv) {
    if (argc < 2) {
        std::cerr << "usage: vane-server-double DIR [alive=SECONDS] [qv_id=ID]\n";
        return 2;
    }
    const vanetest::TestCertificates certs =
        vanetest::TestCertificates::make(argv[1], "localhost", {"localhost"});
    vanetest::ServerDouble server(certs.certFile, certs.keyFile);
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("alive=", 0) == 0) {
            server.setDefaultAlive(static_cast<unsigned>(std::atoi(arg.c_str() + 6)));
        } else if (arg.rfind("qv_id=", 0) == 0) {
            server.setServerId(arg.substr(6));
        } else {
            std::cerr << "unknown argument: " << arg << "\n";
            return 2;
        }
    }
    std::cout << "port " << server.port() << "\nca " << certs.caFile << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
}
