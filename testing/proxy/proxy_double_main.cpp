// Runs the proxy double by hand: vane-proxy-double [none] [basic] [ntlmv1] [ntlmv2]
// [user=U] [password=P] [domain=D] [refuse=STATUS] [silent]. Prints the port and
// an echo server's port, then serves until standard input closes.
#include "testing/proxy/echo_server.h"
#include "testing/proxy/proxy_double.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

// Credentials and modes come from the arguments. Target information, header case, forwarding and
// resetting keep their defaults.
int main(int argc, char **argv) {
    vanetest::ProxyDoubleOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](const char *prefix) { return arg.substr(std::string(prefix).size()); };
        if (arg == "none") {
            options.acceptNone = true;
        } else if (arg == "basic") {
            options.acceptBasic = true;
        } else if (arg == "ntlmv1") {
            options.acceptNtlmV1 = true;
        } else if (arg == "ntlmv2") {
            options.acceptNtlmV2 = true;
        } else if (arg == "silent") {
            options.silent = true;
        } else if (arg.rfind("user=", 0) == 0) {
            options.user = value("user=");
        } else if (arg.rfind("password=", 0) == 0) {
            options.password = value("password=");
        } else if (arg.rfind("domain=", 0) == 0) {
            options.domain = value("domain=");
        } else if (arg.rfind("refuse=", 0) == 0) {
            // A value that is not a number gives 0, which turns refusal off.
            options.refuseStatus = std::atoi(value("refuse=").c_str());
        } else {
            std::cerr << "unknown argument: " << arg << "\n";
            // Exit status 2 marks a bad argument, apart from 1 for a failed listen.
            return 2;
        }
    }
    vanetest::EchoServer echo;
    vanetest::ProxyDouble proxy(options);
    // A port of 0 is taken as a failed listen.
    if (proxy.port() == 0 || echo.port() == 0) {
        std::cerr << "cannot listen on loopback\n";
        return 1;
    }
    std::cout << "proxy " << proxy.port() << "\necho " << echo.port() << std::endl;
    std::string line;
    // Lines are read and dropped until end of input, so whoever holds standard input decides when
    // the proxy and echo server stop.
    while (std::getline(std::cin, line)) {
    }
    return 0;
}
