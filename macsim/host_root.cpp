/*
 * Finds the folder that stands for the Mac's "/" from the environment and prefixes the Mac's
 * absolute paths with it.
 */
#include "macsim/host_root.h"

#include <cstdlib>

namespace macsim {

std::string hostRoot() {
    const char *root = std::getenv("HALCYRA_ROOT");
    if (root == nullptr || *root == '\0') {
        return "/";
    }
    std::string result(root);
    // Trailing slashes are dropped so the prefix tests match: "/srv/mac//" becomes "/srv/mac", and
    // a value of only slashes ends as "/".
    while (result.size() > 1 && result.back() == '/') {
        result.pop_back();
    }
    return result;
}

std::string hostPath(std::string_view absolutePath) {
    const std::string root = hostRoot();
    if (root == "/" || absolutePath.empty() || absolutePath.front() != '/') {
        return std::string(absolutePath);
    }
    // Already resolved: the root itself or something below it.
    if (absolutePath.substr(0, root.size()) == root &&
        (absolutePath.size() == root.size() || absolutePath[root.size()] == '/')) {
        return std::string(absolutePath);
    }
    // A path that only shares the root's text, such as "/srv/macx" under root "/srv/mac", is still
    // prefixed.
    return root + std::string(absolutePath);
}

} // namespace macsim
