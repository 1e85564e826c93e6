// The Mac's keychain tool, as far as the certificate export uses it:
// "security find-certificate -a -p KEYCHAIN..." prints every certificate of
// the named keychains in PEM form. A keychain of the simulated Mac is a file
// of PEM certificates at the keychain's path below the root; a keychain
// outside the root does not exist for the Mac.
#include "macsim/daemon/command_table.h"
#include "macsim/daemon/sim_mac.h"
#include "macsim/host_root.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

namespace macsimd {

namespace {

const char kBegin[] = "-----BEGIN CERTIFICATE-----";
const char kEnd[] = "-----END CERTIFICATE-----";

// The keychain's file when it lies inside the Mac (links resolved); else empty.
std::string keychainFile(const std::string &path) {
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path root = fs::canonical(macsim::hostRoot(), error);
    if (error) {
        return "";
    }
    const fs::path file = fs::canonical(path, error);
    if (error || !fs::is_regular_file(file, error)) {
        return "";
    }
    const std::string rootText = root.string();
    const std::string fileText = file.string();
    if (fileText.compare(0, rootText.size(), rootText) != 0 || fileText.size() <= rootText.size() ||
        fileText[rootText.size()] != '/') {
        return "";
    }
    return fileText;
}

ToolResult security(SimMac &, const std::vector<std::string> &args, bool &) {
    ToolResult result;
    if (args.size() < 3 || args[0] != "find-certificate" || args[1] != "-a" || args[2] != "-p") {
        result.status = 1;
        result.err = "security: unsupported arguments\n";
        return result;
    }
    for (size_t i = 3; i < args.size(); ++i) {
        const std::string file = keychainFile(args[i]);
        std::ifstream in(file, std::ios::binary);
        if (file.empty() || !in) {
            result.err += "security: SecKeychainOpen " + args[i] +
                          ": The specified keychain could not be found.\n";
            continue;
        }
        const std::string text((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        for (size_t at = text.find(kBegin); at != std::string::npos; at = text.find(kBegin, at)) {
            const size_t end = text.find(kEnd, at);
            if (end == std::string::npos) {
                break;
            }
            result.out += text.substr(at, end + sizeof(kEnd) - 1 - at) + "\n";
            at = end;
        }
    }
    return result;
}

} // namespace

void registerKeychainTools(CommandTable &table) {
    table.tools["security"] = security;
}

} // namespace macsimd
