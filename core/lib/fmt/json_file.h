#pragma once

#include "core/lib/path/path.h"

#include <json/value.h>

namespace vanenvk {
namespace fmt {

// Replaces the file at `path` as a whole: written beside it, then renamed
// over it, so a reader never sees half a document.
void jsonDump(const vanenvk::Path &path, const Json::Value &value);
// Reads one JSON document; a missing file throws NotFound.
Json::Value jsonLoad(const vanenvk::Path &path);

} // namespace fmt
} // namespace vanenvk
