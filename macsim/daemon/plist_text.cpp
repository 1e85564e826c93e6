/*
 * Turns a JSON document into the text the Mac's tools print: either an XML property list built
 * through libplist, or an indented "Key: value" listing. toNode builds the plist tree recursively,
 * and toPlistXml serializes that tree, then frees both the tree and the XML buffer. appendText
 * walks objects and arrays, indenting three more spaces under each key.
 */
#include "macsim/daemon/plist_text.h"

#include <plist/plist.h>

namespace macsimd {

namespace {

plist_t toNode(const Json::Value &value) {
    switch (value.type()) {
    case Json::objectValue: {
        plist_t dict = plist_new_dict();
        for (const std::string &key : value.getMemberNames()) {
            // Each child node goes into its parent, so only the root is ever freed.
            plist_dict_set_item(dict, key.c_str(), toNode(value[key]));
        }
        return dict;
    }
    case Json::arrayValue: {
        plist_t array = plist_new_array();
        for (const Json::Value &item : value) {
            plist_array_append_item(array, toNode(item));
        }
        return array;
    }
    case Json::booleanValue:
        return plist_new_bool(value.asBool() ? 1 : 0);
    case Json::intValue:
    case Json::uintValue:
        // Both JSON integer kinds become plist integers read as unsigned 64-bit.
        return plist_new_uint(value.asUInt64());
    case Json::realValue:
        return plist_new_real(value.asDouble());
    default:
        // Strings and nulls land here; a null prints as an empty string.
        return plist_new_string(value.asString().c_str());
    }
}

void appendText(const Json::Value &value, const std::string &indent, std::string &out) {
    if (value.isObject()) {
        for (const std::string &key : value.getMemberNames()) {
            const Json::Value &item = value[key];
            if (item.isObject() || item.isArray()) {
                out += indent + key + ":\n";
                appendText(item, indent + "   ", out);
            } else {
                out += indent + key + ": " + item.asString() + "\n";
            }
        }
    } else if (value.isArray()) {
        for (const Json::Value &item : value) {
            if (item.isObject() || item.isArray()) {
                // Nested items keep the array's indent and each ends with a separator, so
                // [{"a":1},{"a":2}] at "   " gives "   a: 1", "   ---", "   a: 2", "   ---".
                appendText(item, indent, out);
                out += indent + "---\n";
            } else {
                out += indent + item.asString() + "\n";
            }
        }
    } else {
        out += indent + value.asString() + "\n";
    }
}

} // namespace

std::string toPlistXml(const Json::Value &value) {
    plist_t root = toNode(value);
    char *xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(root, &xml, &length);
    // The returned length bounds the copy; a null buffer yields empty text.
    std::string text(xml != nullptr ? xml : "", length);
    plist_to_xml_free(xml);
    plist_free(root);
    return text;
}

std::string toText(const Json::Value &value) {
    std::string out;
    // Even the top level starts three spaces in.
    appendText(value, "   ", out);
    return out;
}

} // namespace macsimd
