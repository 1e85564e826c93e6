/*
 * Defines the string-based initializers of the used, changed-block and excluded-file maps, plus
 * `excludeFile`; each ignores its arguments and returns 0 without touching any map.
 */
#include "platform/bitmap/cbt_context.h"
#include "platform/bitmap/excluded_file_context.h"
#include "platform/bitmap/used_context.h"

int UsedContext::initialize(const std::string &) {
    return 0;
}

int CbtContext::initialize(const std::string &, const std::string &, const std::string &) {
    return 0;
}

int ExcludedFileContext::initialize(const std::string &) {
    return 0;
}

int ExcludedFileContext::excludeFile(const std::string &, const ExtentCallback &) {
    return 0;
}
