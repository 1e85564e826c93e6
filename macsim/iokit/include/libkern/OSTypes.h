#pragma once

// The structures that cross the user-client boundary use the kernel's integer names.
#include "../../../kernel/include/libkern/OSTypes.h"
