#include <mach/kmod.h>

#include <cstring>
#include <mutex>
#include <vector>

namespace macsim::kernel {
namespace {

struct ModuleTable {
    std::mutex mutex;
    std::vector<kmod_info_t *> modules;
};

ModuleTable &moduleTable() {
    static ModuleTable *table = new ModuleTable; // modules outlive static destruction
    return *table;
}

} // namespace

bool registerModule(kmod_info_t *info) {
    ModuleTable &table = moduleTable();
    std::lock_guard<std::mutex> lock(table.mutex);
    table.modules.push_back(info);
    return true;
}

kmod_info_t *findModule(const char *name) {
    ModuleTable &table = moduleTable();
    std::lock_guard<std::mutex> lock(table.mutex);
    for (kmod_info_t *info : table.modules) {
        if (name != nullptr && std::strncmp(info->name, name, sizeof info->name) == 0) {
            return info;
        }
    }
    return nullptr;
}

} // namespace macsim::kernel

// The standard entry points a kernel extension links: on a Mac they set up
// the module's C++ runtime, which the process has already done here.
kern_return_t _start(kmod_info_t *, void *) {
    return KERN_SUCCESS;
}

kern_return_t _stop(kmod_info_t *, void *) {
    return KERN_SUCCESS;
}
