#pragma once

#include <json/value.h>

#include <cstddef>
#include <string>

// The one reader of JSON texts that come from outside the process: the backup
// server's task settings and records, the database rows they are stored in,
// files an earlier run left. Such a text may be damaged or hostile, and the
// JSON library throws (or recurses without end) on deeply nested input: a
// text that would take the process down must never be stored and read again
// at every start. This reader bounds nesting and size before parsing and
// never throws; a refused text reads as absent.
namespace boundedjson {

// Deeper than any text the server or the databases legitimately hold, and far
// below what the JSON library's recursion takes.
constexpr int kMaxDepth = 128;
constexpr size_t kMaxBytes = 64u << 20;

// Parses `text` (comments allowed, as the JSON library's lenient reader does).
// False when it does not parse, is nested deeper than kMaxDepth or is longer
// than kMaxBytes. `root` holds what the reader made of a text that does not
// parse, and is null for a refused one. A refused text is logged with `owner`
// (what the text belongs to, e.g. "the schedule of task 7"), never with its
// bytes.
bool parse(const std::string &text, Json::Value &root, const std::string &owner);

// The deepest nesting of arrays and objects in the text, counted outside
// strings and comments as `parse` reads them; stops counting once it passes
// `limit`.
int nestingDepth(const std::string &text, int limit);

} // namespace boundedjson
