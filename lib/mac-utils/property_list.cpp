/*
 * Wraps libplist nodes in PropertyList values. load parses text into a tree owned through a
 * shared_ptr whose deleter calls plist_free, and every view taken from it copies that shared_ptr
 * together with a raw pointer to its own node. Each accessor first checks that the node exists and
 * has the expected libplist type, and otherwise returns an empty view or a zero value, so lookups
 * can be chained without checks. Integer reads all go through asInt64, which the narrower and
 * unsigned forms reinterpret.
 */
#include "lib/mac-utils/property_list.h"

#include <plist/plist.h>

#include <cmath>
#include <limits>

namespace {

// libplist takes a non-const plist_t while views store const void *; the accessors here only read
// through the result.
plist_t nodeOf(const void *node) {
    return const_cast<plist_t>(node);
}

} // namespace

PropertyList::PropertyList(const std::shared_ptr<const void> &root, const void *node)
    : m_root(root), m_node(node) {}

int PropertyList::load(const std::string &text) {
    // The length is passed to libplist as uint32_t, so longer text is refused rather than
    // truncated; empty text is refused as well.
    if (text.empty() || text.size() > std::numeric_limits<uint32_t>::max()) {
        return -1;
    }
    plist_t tree = nullptr;
    plist_from_memory(text.data(), static_cast<uint32_t>(text.size()), &tree);
    if (tree == nullptr) {
        return -1;
    }
    // Should the owner's allocation fail, shared_ptr frees the tree itself.
    std::shared_ptr<const void> root(tree, [](const void *p) { plist_free(nodeOf(p)); });
    // The previous tree, if any, is freed only when no other view still shares it.
    m_root = std::move(root);
    m_node = tree;
    return 0;
}

PropertyList PropertyList::operator[](const std::string &key) const {
    if (m_node == nullptr || plist_get_node_type(nodeOf(m_node)) != PLIST_DICT) {
        return PropertyList();
    }
    return PropertyList(m_root, plist_dict_get_item(nodeOf(m_node), key.c_str()));
}

PropertyList PropertyList::operator[](unsigned long index) const {
    // The index is checked against the array size before the narrowing cast, so any index past the
    // end, however large, gives an empty view.
    if (m_node == nullptr || plist_get_node_type(nodeOf(m_node)) != PLIST_ARRAY ||
        index >= getSize()) {
        return PropertyList();
    }
    return PropertyList(m_root, plist_array_get_item(nodeOf(m_node), static_cast<uint32_t>(index)));
}

unsigned long PropertyList::getSize() const {
    if (m_node == nullptr || plist_get_node_type(nodeOf(m_node)) != PLIST_ARRAY) {
        return 0;
    }
    return plist_array_get_size(nodeOf(m_node));
}

bool PropertyList::hasKey(const std::string &key) const {
    if (m_node == nullptr || plist_get_node_type(nodeOf(m_node)) != PLIST_DICT) {
        return false;
    }
    return plist_dict_get_item(nodeOf(m_node), key.c_str()) != nullptr;
}

std::string PropertyList::asString() const {
    if (m_node == nullptr || plist_get_node_type(nodeOf(m_node)) != PLIST_STRING) {
        return std::string();
    }
    uint64_t length = 0;
    const char *text = plist_get_string_ptr(nodeOf(m_node), &length);
    return text == nullptr ? std::string() : std::string(text, length);
}

bool PropertyList::asBool() const {
    if (m_node == nullptr || plist_get_node_type(nodeOf(m_node)) != PLIST_BOOLEAN) {
        return false;
    }
    uint8_t value = 0;
    plist_get_bool_val(nodeOf(m_node), &value);
    return value != 0;
}

int64_t PropertyList::asInt64() const {
    if (m_node == nullptr) {
        return 0;
    }
    switch (plist_get_node_type(nodeOf(m_node))) {
    case PLIST_UINT: {
        // Negative integers are kept as their 64-bit two's complement.
        uint64_t value = 0;
        plist_get_uint_val(nodeOf(m_node), &value);
        return static_cast<int64_t>(value);
    }
    case PLIST_REAL: {
        double value = 0;
        plist_get_real_val(nodeOf(m_node), &value);
        if (std::isnan(value)) {
            return 0;
        }
        // 9223372036854775807.0 rounds to 2^63 as a double, so this catches every value the cast
        // could not represent; -2^63 is exact and maps to the minimum.
        if (value >= 9223372036854775807.0) {
            return std::numeric_limits<int64_t>::max();
        }
        if (value <= -9223372036854775808.0) {
            return std::numeric_limits<int64_t>::min();
        }
        return static_cast<int64_t>(value);
    }
    default:
        return 0;
    }
}

uint64_t PropertyList::asUInt64() const {
    return static_cast<uint64_t>(asInt64());
}

int32_t PropertyList::asInt32() const {
    // Keeps the low 32 bits of the 64-bit value: 4294967297 gives 1, and 4294967295 gives -1.
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(asInt64())));
}
