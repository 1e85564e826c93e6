// The module information record: the identifier the daemon finds the loaded
// driver by and the version kextstat shows. The bundle's property list names
// the same identifier and version; the entry points are the platform's own.
#include <mach/kmod.h>

extern kern_return_t _start(kmod_info_t *info, void *data);
extern kern_return_t _stop(kmod_info_t *info, void *data);

// The identifier is spelt as tokens, which the formatter would space apart.
// clang-format off
KMOD_EXPLICIT_DECL(com.norvane.halcyrakext-v2, "1.0.0d1", _start, _stop)
// clang-format on
