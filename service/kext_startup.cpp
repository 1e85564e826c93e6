/*
 * Makes the backup kernel extension ready when the daemon starts. prepareKernelExtension picks a
 * bundle under the product folder, mapped through macsim::hostPath: the first-generation bundle
 * when present, else the second-generation one, copied from the application when missing and
 * replaced by replaceOlderBundle when the application ships a newer version. loadAndClean then has
 * IOController prepare the chosen bundle and removes untracked devices in the working space.
 */
#include "service/kext_startup.h"

#include "core/lib/log/logger.h"
#include "kext/io_connect.h"
#include "kext/io_controller.h"
#include "lib/mac-utils/property_list.h"
#include "macsim/copyfile.h"
#include "macsim/host_root.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

// Log lines of this unit carry the source name "backup-service".
#undef VANE_LOG_SOURCE
#define VANE_LOG_SOURCE "backup-service"

namespace {

const char kComponent[] = "default_component";
const char kProductFolder[] = "/Library/Norvane/Halcyra";
const char kKextV1Name[] = "/NVQBackupKext.kext";
const char kKextV2Name[] = "/HalcyraKextV2.kext";
const char kAppKextV2[] = "/Applications/Norvane Halcyra Agent.app/Contents/HalcyraKextV2.kext";

void loadAndClean(const char *bundleId, const std::string &path, const char *version,
                  const std::string &workingSpace) {
    // A bundle that cannot be prepared is left alone, and no untracked device is removed.
    if (IOController::getInstance()->prepareKext(bundleId, path) != 0) {
        VANE_LOG(INFO, kComponent, "error while preparing mac kext %s", version);
        return;
    }
    if (removeUntrackDevice(workingSpace) < 0) {
        VANE_LOG(ERROR, kComponent, "remove untrack device failed, backup might have error!");
    }
}

// The bundle's version as numbers ("1.7.2" -> {1, 7, 2}); empty when its
// property list cannot be read or holds no numeric version.
std::vector<unsigned long> bundleVersion(const std::string &bundle) {
    std::ifstream in(bundle + "/Contents/Info.plist", std::ios::binary);
    if (!in) {
        return {};
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    PropertyList plist;
    if (plist.load(text) != 0) {
        return {};
    }
    std::vector<unsigned long> numbers;
    std::istringstream parts(plist["CFBundleVersion"].asString());
    std::string part;
    while (std::getline(parts, part, '.')) {
        // Each part must be one to nine digits, which always fits an unsigned long; "1..2" or
        // "1.x" yields no version at all.
        if (part.empty() || part.size() > 9 ||
            part.find_first_not_of("0123456789") != std::string::npos) {
            return {};
        }
        numbers.push_back(std::strtoul(part.c_str(), nullptr, 10));
    }
    return numbers;
}

std::string versionText(const std::vector<unsigned long> &version) {
    std::string text;
    for (unsigned long number : version) {
        text += (text.empty() ? "" : ".") + std::to_string(number);
    }
    return text.empty() ? "unknown" : text;
}

// Installs the application's bundle over an older installed one. The new
// copy is made beside the old one first, so a failed copy leaves the
// installed bundle as it was; a kernel extension already loaded from the old
// bundle stays loaded until the next boot.
void replaceOlderBundle(const std::string &installed, const std::string &shipped) {
    const std::vector<unsigned long> offered = bundleVersion(shipped);
    if (offered.empty()) {
        return;
    }
    const std::vector<unsigned long> current = bundleVersion(installed);
    // Vectors compare part by part: {1,7} < {1,7,2} and {1,9} < {1,10}. An unreadable installed
    // version is empty and so older than any offered one; an equal or newer installed version is
    // kept.
    if (!(current < offered)) {
        return;
    }
    VANE_LOG(INFO, kComponent, "replace kext v2 %s with %s from the application",
             versionText(current).c_str(), versionText(offered).c_str());
    namespace fs = std::filesystem;
    const std::string fresh = installed + ".new";
    const std::string old = installed + ".old";
    std::error_code error;
    // Leftovers from an earlier attempt are cleared first, so neither the copy nor the renames
    // meet an existing path.
    fs::remove_all(fresh, error);
    fs::remove_all(old, error);
    if (copyFile(shipped, fresh, false) != 0) {
        fs::remove_all(fresh, error);
        return;
    }
    // The old bundle is moved aside before the new one takes its name; if that second rename fails
    // the old one is moved back, and a failure of that move back is not reported.
    fs::rename(installed, old, error);
    if (!error) {
        fs::rename(fresh, installed, error);
        if (error) {
            std::error_code back;
            fs::rename(old, installed, back);
        }
    }
    if (error) {
        VANE_LOG(ERROR, kComponent, "cannot replace '%s': %s", installed.c_str(),
                 error.message().c_str());
        fs::remove_all(fresh, error);
        return;
    }
    // Reached only after the new bundle is in place, so the set-aside copy is no longer needed.
    fs::remove_all(old, error);
}

} // namespace

int copyFile(const std::string &from, const std::string &to, bool) {
    copyfile_state_t state = copyfile_state_alloc();
    const int result =
        copyfile(from.c_str(), to.c_str(), state,
                 COPYFILE_CLONE | COPYFILE_RECURSIVE | COPYFILE_DATA | COPYFILE_XATTR);
    // Kept before copyfile_state_free runs, since that call may change errno.
    const int error = errno;
    copyfile_state_free(state);
    if (result < 0) {
        VANE_LOG(ERROR, kComponent, "cannot do fscopy from '%s' to '%s', errno %d", from.c_str(),
                 to.c_str(), error);
        return -1;
    }
    return 0;
}

void prepareKernelExtension(const std::string &workingSpace) {
    const std::string product = macsim::hostPath(kProductFolder);
    const std::string v1 = product + kKextV1Name;
    // A v1 bundle takes precedence: v2 is then neither installed, replaced nor loaded.
    if (::access(v1.c_str(), F_OK) == 0) {
        VANE_LOG(INFO, kComponent, "kext v1 exist, tried load!");
        loadAndClean(IOConnect::kBundleV1, v1, "v1", workingSpace);
        return;
    }
    VANE_LOG(INFO, kComponent, "try load kext v2!");
    const std::string v2 = product + kKextV2Name;
    const std::string shipped = macsim::hostPath(kAppKextV2);
    // Only a missing bundle (ENOENT) is installed from the application; any other access error
    // skips loading v2 altogether.
    if (::access(v2.c_str(), F_OK) != 0) {
        const int error = errno;
        if (error != ENOENT) {
            VANE_LOG(ERROR, kComponent, "access path '%s' with error code %d", v2.c_str(), error);
            return;
        }
        if (copyFile(shipped, v2, false) != 0) {
            VANE_LOG(ERROR, kComponent, "copyFile failed");
            return;
        }
    } else {
        replaceOlderBundle(v2, shipped);
    }
    loadAndClean(IOConnect::kBundleV2, v2, "v2", workingSpace);
}
