#pragma once

#include <json/value.h>

#include <string>

namespace macsimd {

// The XML property list of a JSON document (objects become dictionaries,
// numbers integers), as the Mac's tools print it with -plist.
std::string toPlistXml(const Json::Value &value);

// A plain indented "Key: value" rendering for the tools' text forms.
std::string toText(const Json::Value &value);

} // namespace macsimd
