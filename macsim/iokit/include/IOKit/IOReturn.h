#pragma once

// The return codes are the same on both sides of the user-client boundary.
#include "../../../kernel/include/IOKit/IOReturn.h"
