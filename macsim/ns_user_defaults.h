#pragma once

#include <json/value.h>

#include <string>

// The user's defaults of the simulated Mac. A persistent domain is a JSON
// object kept in the sandbox, under the Mac's preferences folder; the global
// domain, the one every application shares, is ".GlobalPreferences".
extern const char NSGlobalDomain[];

class NSUserDefaults {
public:
    static NSUserDefaults &standardUserDefaults();

    // The domain's stored values as an object, or null when the domain has
    // none (no file, or a file that is not a JSON object).
    Json::Value persistentDomainForName(const std::string &domainName) const;
    // Replaces the domain's values; false when the file cannot be written.
    bool setPersistentDomain(const Json::Value &domain, const std::string &domainName);

private:
    NSUserDefaults() = default;
};

namespace macsim {

// Where the sandbox keeps a domain (under HALCYRA_ROOT).
std::string persistentDomainPath(const std::string &domainName);

} // namespace macsim
