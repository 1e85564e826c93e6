/*
 * Ignores all three strings and reports success, leaving the inherited map untouched.
 */
#include "platform/bitmap/cbt_context.h"

int CbtContext::initialize(const std::string &, const std::string &, const std::string &) {
    return 0;
}
