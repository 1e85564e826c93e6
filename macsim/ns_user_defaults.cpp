/*
 * Stores each persistent defaults domain as one JSON file, which persistentDomainForName reads
 * whole and setPersistentDomain replaces whole. The global domain maps to the file name
 * ".GlobalPreferences", and any other domain uses its own name.
 */
#include "macsim/ns_user_defaults.h"

#include "macsim/host_root.h"

#include <json/reader.h>
#include <json/writer.h>

#include <cstdio>
#include <fstream>
#include <sys/stat.h>

const char NSGlobalDomain[] = "NSGlobalDomain";

namespace macsim {

// For example, "MyApp" becomes "/Library/Preferences/MyApp.json", which is then passed to
// hostPath.
std::string persistentDomainPath(const std::string &domainName) {
    const std::string file = domainName == NSGlobalDomain ? ".GlobalPreferences" : domainName;
    return hostPath("/Library/Preferences/" + file + ".json");
}

} // namespace macsim

NSUserDefaults &NSUserDefaults::standardUserDefaults() {
    static NSUserDefaults instance;
    return instance;
}

Json::Value NSUserDefaults::persistentDomainForName(const std::string &domainName) const {
    std::ifstream in(macsim::persistentDomainPath(domainName));
    if (!in) {
        return Json::Value();
    }
    Json::CharReaderBuilder builder;
    Json::Value domain;
    std::string errors;
    // A parse error and a top level that is not an object (an array, say) both read as no domain,
    // the same as a missing file.
    if (!Json::parseFromStream(builder, in, &domain, &errors) || !domain.isObject()) {
        return Json::Value();
    }
    return domain;
}

bool NSUserDefaults::setPersistentDomain(const Json::Value &domain, const std::string &domainName) {
    const std::string path = macsim::persistentDomainPath(domainName);
    // The preferences folder may not exist yet in a fresh sandbox.
    std::string folder;
    // The search starts at index 1 to skip the leading slash. Each later slash yields a prefix to
    // create, so "/a/b/c.json" creates "/a" and then "/a/b". mkdir results, including folders that
    // already exist, are ignored; a real failure shows when the file is opened.
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        folder = path.substr(0, slash);
        ::mkdir(folder.c_str(), 0755);
    }
    // Written beside and renamed, so a reader never sees half a file.
    const std::string temp = path + ".tmp";
    {
        std::ofstream out(temp, std::ios::trunc);
        if (!out) {
            return false;
        }
        Json::StreamWriterBuilder writer;
        out << Json::writeString(writer, domain);
        // A failed flush returns false and leaves the .tmp file behind, with the domain file
        // unchanged.
        if (!out.flush()) {
            return false;
        }
    }
    // rename replaces an existing file in one step.
    return std::rename(temp.c_str(), path.c_str()) == 0;
}
