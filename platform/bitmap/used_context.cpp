/*
 * Gives UsedContext a path-taking initialize that reads nothing and returns 0.
 */
#include "platform/bitmap/used_context.h"

int UsedContext::initialize(const std::string &) {
    return 0;
}
