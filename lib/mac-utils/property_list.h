#pragma once

#include <cstdint>
#include <memory>
#include <string>

// A read-only view of one element of a parsed property list (the -plist output
// of the macOS tools). Views taken from a view share ownership of the whole
// tree, so a child stays valid after its parent view is gone. Lookups never
// fail: a missing key, a wrong kind of element or an index out of range give
// an empty view, and typed reads of an empty view or of an element of another
// kind give false, 0 or "".
class PropertyList {
public:
    PropertyList() = default;
    PropertyList(const std::shared_ptr<const void> &root, const void *node);
    ~PropertyList() = default;

    // Parses XML or binary property-list text. 0 on success; -1, with the
    // view left as it was, when the text does not parse.
    int load(const std::string &text);

    PropertyList operator[](const std::string &key) const;
    PropertyList operator[](unsigned long index) const;

    // Element count of an array; 0 otherwise.
    unsigned long getSize() const;
    // Whether a dictionary holds the key; false for anything else.
    bool hasKey(const std::string &key) const;

    std::string asString() const;
    bool asBool() const;
    uint64_t asUInt64() const;
    int64_t asInt64() const;
    int32_t asInt32() const;

    template <typename T> T asType() const;

private:
    std::shared_ptr<const void> m_root;
    const void *m_node = nullptr;
};

template <> inline bool PropertyList::asType<bool>() const {
    return asBool();
}
template <> inline std::string PropertyList::asType<std::string>() const {
    return asString();
}
template <> inline unsigned long long PropertyList::asType<unsigned long long>() const {
    return asUInt64();
}
