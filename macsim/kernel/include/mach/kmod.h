#pragma once

// The module information record of a kernel extension: its identifier, its
// version and its load and unload entry points. The platform reads it when it
// loads the module and refuses a bundle whose identifier it does not find.

#include <libkern/OSTypes.h>

typedef int kern_return_t;
#define KERN_SUCCESS 0
#define KERN_FAILURE 5

#define KMOD_MAX_NAME 64

struct kmod_info;
typedef struct kmod_info kmod_info_t;
typedef kern_return_t kmod_start_func_t(kmod_info_t *info, void *data);
typedef kern_return_t kmod_stop_func_t(kmod_info_t *info, void *data);

struct kmod_info {
    char name[KMOD_MAX_NAME];
    char version[KMOD_MAX_NAME];
    kmod_start_func_t *start;
    kmod_stop_func_t *stop;
};

namespace macsim::kernel {

// The kernel's table of linked modules by identifier.
bool registerModule(kmod_info_t *info);
// The module with this identifier, or null.
kmod_info_t *findModule(const char *name);

} // namespace macsim::kernel

// The record of a module: one per kernel extension, in one of its source files.
#define KMOD_EXPLICIT_DECL(name, version, start, stop)                                             \
    kmod_info_t kmod_info = {#name, version, start, stop};                                         \
    static const bool kmod_info_registered = ::macsim::kernel::registerModule(&kmod_info);
