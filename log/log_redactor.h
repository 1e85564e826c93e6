#pragma once

#include <string>

// Masks secrets that may have reached a log file: the value after any key
// that PObject counts as secret ("token", "password", ...), written as
// `"key": "value"`, `key: value` or `key=value`, becomes ********. Log lines
// mask secrets when they are written; this covers files of older releases
// and anything that slipped through, before a log leaves the Mac.
std::string redactLogText(const std::string &text);
