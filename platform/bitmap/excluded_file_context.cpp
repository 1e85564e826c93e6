/*
 * Both operations ignore their arguments and return 0, leaving the map as it was.
 */
#include "platform/bitmap/excluded_file_context.h"

int ExcludedFileContext::initialize(const std::string &) {
    return 0;
}

int ExcludedFileContext::excludeFile(const std::string &, const ExtentCallback &) {
    return 0;
}
