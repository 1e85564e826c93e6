/*
 * Implements PObject as a tagged value: m_type names one of seven payload kinds and m_value points
 * at a heap payload of that kind, or is null for the null type. install swaps in a new payload,
 * clear deletes one by its tag, and copy duplicates one deeply. Mutable accessors turn the node
 * into the requested kind, discarding what it held. Const accessors never change it and fall back
 * to shared empty statics. buffer_type is a malloc-managed byte block tracked by size and
 * capacity. The text forms print the tree with values under secret keys masked.
 */
#include "lib/protocol/pobject.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <stdexcept>

// Const accessors hand out references to these for missing members and wrong types, so every
// caller shares them.
const PObject PObject::empty_object;
const PObject::map_type PObject::empty_map;
const PObject::array_type PObject::empty_array;
const PObject::binary_type PObject::empty_binary;
const PObject::binary_ex_type PObject::empty_binary_ex;
const PObject::buffer_type PObject::empty_buffer;

// ---- file references ----

void PObject::binary_type::clear() {
    offset = 0;
    length = 0;
    path.clear();
}

void PObject::binary_ex_type::clear() {
    path.clear();
    offset = 0;
    length = 0;
    hash_algo.clear();
    send_hash.clear();
    recv_hash.clear();
}

// ---- buffer ----

PObject::buffer_type::buffer_type(const buffer_type &other) {
    // A copy gets its own block; sharing it would free it twice.
    if (other.size == 0)
        return;
    // When the source is empty or malloc fails, the copy keeps its default members; otherwise its
    // capacity is exactly the copied size.
    data = static_cast<char *>(std::malloc(other.size));
    if (data == nullptr)
        return;
    std::memcpy(data, other.data, other.size);
    size = other.size;
    capacity = other.size;
}

PObject::buffer_type &PObject::buffer_type::operator=(const buffer_type &other) {
    // Self-assignment is skipped; assign otherwise handles a source inside our own block.
    if (this != &other)
        assign(other.data, other.size);
    return *this;
}

PObject::buffer_type::~buffer_type() {
    std::free(data);
}

// Reallocates only when growing past capacity or shrinking below half of it. With capacity 100, n
// = 60 keeps the block, n = 40 shrinks it to 40 and n = 120 grows it. A failed realloc returns -1
// with the old block untouched.
int PObject::buffer_type::realloc_data(unsigned n) {
    if (!(capacity < n || n < (capacity >> 1)))
        return 0;
    if (n == 0) {
        std::free(data);
        data = nullptr;
        capacity = 0;
    } else {
        char *block = static_cast<char *>(std::realloc(data, n));
        if (block == nullptr)
            return -1;
        data = block;
        capacity = n;
    }
    // A shrunk block no longer holds `size` bytes; never claim more than it has.
    if (size > capacity)
        size = capacity;
    return 0;
}

int PObject::buffer_type::assign(const char *src, unsigned n) {
    // The source may lie inside our own block, which is zeroed or moved below.
    std::vector<char> own;
    // std::less gives a total order on pointers, so comparing a foreign pointer with our block is
    // defined.
    std::less<const char *> before;
    if (n > 0 && data != nullptr && !before(src, data) && before(src, data + capacity)) {
        own.assign(src, src + n);
        src = own.data();
    }
    // Decided before realloc_data, which changes capacity, so it matches the choice realloc_data
    // makes.
    bool resize = capacity < n || n < (capacity >> 1);
    if (realloc_data(n) != 0)
        return -1;
    if (data != nullptr)
        std::memset(data, 0, resize ? n : capacity);
    size = 0;
    if (n > 0)
        std::memcpy(data, src, n);
    size = n;
    return 0;
}

// Takes ownership of a malloc block. Re-adopting the current block only updates size, never beyond
// capacity; otherwise the old block is freed and capacity equals the new size, with a null block
// giving size 0.
void PObject::buffer_type::adopt(char *block, uint32_t n) {
    if (block == data) {
        size = std::min(n, capacity);
        return;
    }
    std::free(data);
    data = block;
    size = block != nullptr ? n : 0;
    capacity = size;
}

// The caller becomes owner of the block and must release it with free().
char *PObject::buffer_type::release() {
    char *block = data;
    data = nullptr;
    size = 0;
    capacity = 0;
    return block;
}

// Keeps the block and its capacity; only the contents are zeroed and the size reset.
void PObject::buffer_type::clear() {
    if (data != nullptr)
        std::memset(data, 0, capacity);
    size = 0;
}

// ---- construction and assignment ----

namespace {

PObject::buffer_type *exactCopy(const PObject::buffer_type &src) {
    // Only the held bytes are copied: the new block has exactly their size.
    return new PObject::buffer_type(src);
}

} // namespace

// The new payload is set before the old one is freed. `gone` takes the old pointer and tag, and
// its destructor deletes them through clear() when install returns.
template <typename T> T &PObject::install(T *value) {
    void *old = m_value;
    PObjectType oldType = m_type;
    m_value = value;
    m_type = type_trait<T>::value;
    // Free the old value only now: `value` may have been built from part of it.
    PObject gone;
    gone.m_type = oldType;
    gone.m_value = old;
    return *value;
}

PObject::PObject(const PObject &other) {
    copy(other);
}
PObject::PObject(const std::string &value) {
    install(new std::string(value));
}
PObject::PObject(const char *value) {
    // A null pointer becomes the empty string instead of being dereferenced.
    install(new std::string(value ? value : ""));
}
PObject::PObject(unsigned long long value) {
    install(new unsigned long long(value));
}
PObject::PObject(unsigned long value) {
    install(new unsigned long long(value));
}
PObject::PObject(const buffer_type &value) {
    install(exactCopy(value));
}

PObject::~PObject() {
    clear();
}

// Deletes the payload through the pointer type matching the tag, then leaves the node null so a
// second clear() does nothing.
void PObject::clear() {
    switch (m_type) {
    case PObjectTypeArray:
        delete static_cast<array_type *>(m_value);
        break;
    case PObjectTypeMap:
        delete static_cast<map_type *>(m_value);
        break;
    case PObjectTypeInteger:
        delete static_cast<unsigned long long *>(m_value);
        break;
    case PObjectTypeString:
        delete static_cast<std::string *>(m_value);
        break;
    case PObjectTypeBinary:
        delete static_cast<binary_type *>(m_value);
        break;
    case PObjectTypeBinaryEx:
        delete static_cast<binary_ex_type *>(m_value);
        break;
    case PObjectTypeBuffer:
        delete static_cast<buffer_type *>(m_value);
        break;
    case PObjectTypeNull:
        break;
    }
    m_type = PObjectTypeNull;
    m_value = nullptr;
}

// Only the tag and pointer are exchanged; no payload is copied or freed.
void PObject::swap(PObject &other) {
    std::swap(m_type, other.m_type);
    std::swap(m_value, other.m_value);
}

// Each payload is duplicated deeply; containers copy their elements through their own copy
// constructors. Buffers go through exactCopy, so the copy's capacity shrinks to its size.
void PObject::copy(const PObject &other) {
    clear();
    switch (other.m_type) {
    case PObjectTypeArray:
        install(new array_type(other.payload<array_type>()));
        break;
    case PObjectTypeMap:
        install(new map_type(other.payload<map_type>()));
        break;
    case PObjectTypeInteger:
        install(new unsigned long long(other.payload<unsigned long long>()));
        break;
    case PObjectTypeString:
        install(new std::string(other.payload<std::string>()));
        break;
    case PObjectTypeBinary:
        install(new binary_type(other.payload<binary_type>()));
        break;
    case PObjectTypeBinaryEx:
        install(new binary_ex_type(other.payload<binary_ex_type>()));
        break;
    case PObjectTypeBuffer:
        install(exactCopy(other.payload<buffer_type>()));
        break;
    case PObjectTypeNull:
        break;
    }
}

PObject &PObject::operator=(const PObject &other) {
    // Copy first: `other` may be part of this object (obj = obj["data"]).
    PObject fresh(other);
    // The old payload now sits in `fresh` and is deleted when it goes out of scope.
    swap(fresh);
    return *this;
}

PObject &PObject::operator=(const std::string &value) {
    install(new std::string(value));
    return *this;
}

PObject &PObject::operator=(const char *value) {
    install(new std::string(value ? value : ""));
    return *this;
}

PObject &PObject::operator=(unsigned long long value) {
    install(new unsigned long long(value));
    return *this;
}

PObject &PObject::operator=(unsigned long value) {
    return *this = static_cast<unsigned long long>(value);
}

PObject &PObject::operator=(int value) {
    // Negative ints are sign-extended first: -1 is stored as 18446744073709551615 and reads back
    // as -1 through asInt64.
    return *this = static_cast<unsigned long long>(static_cast<long long>(value));
}

PObject &PObject::operator=(unsigned int value) {
    return *this = static_cast<unsigned long long>(value);
}

PObject &PObject::operator=(bool value) {
    // Booleans are stored as the integers 1 and 0, as ObjectReader does.
    return *this = value ? 1ULL : 0ULL;
}

PObject &PObject::operator=(const map_type &value) {
    install(new map_type(value));
    return *this;
}

PObject &PObject::operator=(const array_type &value) {
    install(new array_type(value));
    return *this;
}

PObject &PObject::operator=(const binary_type &value) {
    install(new binary_type(value));
    return *this;
}

PObject &PObject::operator=(const binary_ex_type &value) {
    install(new binary_ex_type(value));
    return *this;
}

PObject &PObject::operator=(const buffer_type &value) {
    install(exactCopy(value));
    return *this;
}

// ---- type tests and scalar access ----

bool PObject::isContainer() const {
    // BinaryEx counts as a container while Binary counts as a primitive.
    return m_type == PObjectTypeArray || m_type == PObjectTypeMap || m_type == PObjectTypeBinaryEx;
}

bool PObject::isPrimitive() const {
    return m_type == PObjectTypeInteger || m_type == PObjectTypeString ||
           m_type == PObjectTypeBinary || m_type == PObjectTypeBuffer;
}

// An integer is never empty, even 0; a null node always is.
bool PObject::isEmpty() const {
    switch (m_type) {
    case PObjectTypeInteger:
        return false;
    case PObjectTypeString:
        return payload<std::string>().empty();
    case PObjectTypeArray:
        return payload<array_type>().empty();
    case PObjectTypeMap:
        return payload<map_type>().empty();
    case PObjectTypeBinary:
        return payload<binary_type>().empty();
    case PObjectTypeBinaryEx:
        return payload<binary_ex_type>().empty();
    case PObjectTypeBuffer:
        return payload<buffer_type>().empty();
    case PObjectTypeNull:
        break;
    }
    return true;
}

// Integers test for nonzero; any other kind is true when not empty, so the string "0" is true.
bool PObject::asBool() const {
    if (m_type == PObjectTypeInteger)
        return payload<unsigned long long>() != 0;
    return !isEmpty();
}

unsigned long long PObject::asInteger() const {
    // No conversion from strings: "5" gives 0, as does null.
    return m_type == PObjectTypeInteger ? payload<unsigned long long>() : 0;
}

unsigned long long PObject::asUInt64() const {
    return asInteger();
}
long long PObject::asInt64() const {
    return static_cast<long long>(asInteger());
}
uint32_t PObject::asUInt32() const {
    return static_cast<uint32_t>(asInteger());
}
int32_t PObject::asInt32() const {
    // Takes the low 32 bits, then reinterprets them: 0xFFFFFFFF becomes -1.
    return static_cast<int32_t>(asUInt32());
}
uint16_t PObject::asUInt16() const {
    return static_cast<uint16_t>(asInteger());
}
int16_t PObject::asInt16() const {
    return static_cast<int16_t>(asUInt16());
}
uint8_t PObject::asUInt8() const {
    return static_cast<uint8_t>(asInteger());
}
int8_t PObject::asInt8() const {
    return static_cast<int8_t>(asUInt8());
}

std::string PObject::asString() const {
    if (m_type == PObjectTypeString)
        return payload<std::string>();
    // Integers are rendered from their low 32 bits through asUInt32, so 4294967301 gives "5".
    if (m_type == PObjectTypeInteger)
        return std::to_string(asUInt32());
    return std::string();
}

// ---- typed access ----

const PObject::map_type &PObject::asMap() const {
    // Never converts; a node of another type yields the shared empty map.
    return m_type == PObjectTypeMap ? payload<map_type>() : empty_map;
}

const PObject::array_type &PObject::asArray() const {
    return m_type == PObjectTypeArray ? payload<array_type>() : empty_array;
}

const PObject::binary_type &PObject::asBinary() const {
    return m_type == PObjectTypeBinary ? payload<binary_type>() : empty_binary;
}

const PObject::binary_ex_type &PObject::asBinaryEx() const {
    return m_type == PObjectTypeBinaryEx ? payload<binary_ex_type>() : empty_binary_ex;
}

const PObject::buffer_type &PObject::asBuffer() const {
    return m_type == PObjectTypeBuffer ? payload<buffer_type>() : empty_buffer;
}

PObject::map_type &PObject::asMap() {
    // Any other payload is replaced by an empty map, so a string node asked for its map loses the
    // string.
    return m_type == PObjectTypeMap ? payload<map_type>() : install(new map_type);
}

PObject::array_type &PObject::asArray() {
    return m_type == PObjectTypeArray ? payload<array_type>() : install(new array_type);
}

PObject::binary_type &PObject::asBinary() {
    return m_type == PObjectTypeBinary ? payload<binary_type>() : install(new binary_type);
}

PObject::binary_ex_type &PObject::asBinaryEx() {
    return m_type == PObjectTypeBinaryEx ? payload<binary_ex_type>() : install(new binary_ex_type);
}

PObject::buffer_type &PObject::asBuffer() {
    return m_type == PObjectTypeBuffer ? payload<buffer_type>() : install(new buffer_type);
}

// ---- members and elements ----

bool PObject::hasMember(const std::string &key) const {
    return m_type == PObjectTypeMap && payload<map_type>().count(key) != 0;
}

std::vector<std::string> PObject::getMembers() const {
    std::vector<std::string> keys;
    if (m_type != PObjectTypeMap)
        return keys;
    const map_type &members = payload<map_type>();
    keys.reserve(members.size());
    for (const auto &member : members)
        keys.push_back(member.first);
    return keys;
}

// A missing key returns empty_object without inserting; the non-const overload below inserts.
const PObject &PObject::operator[](const std::string &key) const {
    if (m_type != PObjectTypeMap)
        return empty_object;
    const map_type &members = payload<map_type>();
    auto it = members.find(key);
    return it == members.end() ? empty_object : it->second;
}

PObject &PObject::operator[](const std::string &key) {
    // Turns the node into a map if needed and inserts a null member for a new key.
    return asMap()[key];
}

// On a map, index n steps n members from the beginning and returns that member's value.
const PObject &PObject::operator[](size_t n) const {
    if (m_type == PObjectTypeArray) {
        const array_type &elements = payload<array_type>();
        if (n < elements.size())
            return elements[n];
    } else if (m_type == PObjectTypeMap) {
        const map_type &members = payload<map_type>();
        if (n < members.size())
            return std::next(members.begin(), n)->second;
    }
    return empty_object;
}

PObject &PObject::operator[](size_t n) {
    if (m_type == PObjectTypeArray) {
        array_type &elements = payload<array_type>();
        if (n < elements.size())
            return elements[n];
    } else if (m_type == PObjectTypeMap) {
        map_type &members = payload<map_type>();
        if (n < members.size())
            return std::next(members.begin(), n)->second;
    }
    // Unlike the const overload, an index that is out of range or used on another kind throws
    // instead of returning a shared empty object.
    throw std::out_of_range("out_of_range: PObject::operator[]");
}

// ---- text forms ----

namespace {

// Values of these keys never reach a log line, at any depth (so also inside a
// request's "content" map). The session token is among them: every server
// request carries it at the top level. "NVQ_PSWD" carries the administrator's
// password to the hidden-user tool.
bool isSecretKey(const std::string &key) {
    // Matching is exact and case-sensitive; "Password" is not masked.
    static const char *const kSecretKeys[] = {"password", "otp", "proxy_password", "token",
                                              "NVQ_PSWD"};
    for (const char *secret : kSecretKeys)
        if (key == secret)
            return true;
    return false;
}

// Replaces the whole value whatever its kind, including a nested map or array under that key.
const char kMasked[] = "\"********\"";

// Adds no escaping of its own; map keys are always written this way, unescaped.
void appendQuoted(std::string &out, const std::string &text) {
    out += '"';
    out += text;
    out += '"';
}

} // namespace

bool PObject::IsSecretKey(const std::string &key) {
    return isSecretKey(key);
}

std::string PObject::EscapeJsonString(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    // Iterating as unsigned char keeps bytes of 0x80 and above out of the control range; they are
    // copied unchanged.
    for (unsigned char c : text) {
        switch (c) {
        case '\b':
            out += "\\b";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\r':
            out += "\\r";
            break;
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        default:
            if (c < 0x20) {
                char code[7];
                std::snprintf(code, sizeof code, "\\u%04X", static_cast<unsigned>(c));
                out += code;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out;
}

// `escape` affects only string values; keys and file paths are quoted raw. Items are separated by
// ", " and keys by ": ".
void PObject::appendText(std::string &out, bool escape) const {
    switch (m_type) {
    case PObjectTypeNull:
        out += "null";
        break;
    case PObjectTypeInteger:
        out += std::to_string(payload<unsigned long long>());
        break;
    case PObjectTypeString:
        appendQuoted(out,
                     escape ? EscapeJsonString(payload<std::string>()) : payload<std::string>());
        break;
    case PObjectTypeArray: {
        out += '[';
        bool first = true;
        for (const PObject &element : payload<array_type>()) {
            if (!first)
                out += ", ";
            first = false;
            element.appendText(out, escape);
        }
        out += ']';
        break;
    }
    case PObjectTypeMap: {
        out += '{';
        bool first = true;
        for (const auto &member : payload<map_type>()) {
            if (!first)
                out += ", ";
            first = false;
            appendQuoted(out, member.first);
            out += ": ";
            if (isSecretKey(member.first))
                out += kMasked;
            else
                member.second.appendText(out, escape);
        }
        out += '}';
        break;
    }
    case PObjectTypeBinary: {
        const binary_type &b = payload<binary_type>();
        out += "{\"offset\": " + std::to_string(b.offset) +
               ", \"length\": " + std::to_string(b.length) + ", \"path\": ";
        appendQuoted(out, b.path);
        out += '}';
        break;
    }
    case PObjectTypeBinaryEx: {
        const binary_ex_type &b = payload<binary_ex_type>();
        out += "{\"offset\": " + std::to_string(b.offset) +
               ", \"length\": " + std::to_string(b.length) + ", \"path\": ";
        appendQuoted(out, b.path);
        out += ", \"send_hash\": ";
        appendQuoted(out, b.send_hash);
        out += ", \"recv_hash\": ";
        appendQuoted(out, b.recv_hash);
        out += ", \"hash_algo\": ";
        appendQuoted(out, b.hash_algo);
        out += '}';
        break;
    }
    case PObjectTypeBuffer:
        // Only the byte count is printed, never the buffer's contents.
        out += "{\"data_length\": " + std::to_string(payload<buffer_type>().size) + "}";
        break;
    }
}

std::string PObject::_toString(bool escape) const {
    std::string out;
    appendText(out, escape);
    return out;
}

std::string PObject::toString() const {
    return _toString(false);
}

std::string PObject::toJsonString() const {
    return _toString(true);
}

// Re-indents the flat toString output by one pass over its characters. Outside strings it drops
// spaces and starts a new line indented four spaces per level after each opening bracket and comma
// and before each closing bracket. The result begins with a newline.
std::string PObject::toPrettyString() const {
    const std::string flat = toString();
    std::string out = "\n";
    out.reserve(flat.size() * 2);
    // Unescaped quotes or brackets inside strings can unbalance the count;
    // the indent then bottoms out at zero rather than misbehaving.
    long level = 0;
    auto newline = [&out](long depth) {
        out += '\n';
        if (depth > 0)
            out.append(static_cast<size_t>(depth) * 4, ' ');
    };
    bool inString = false;
    for (size_t i = 0; i < flat.size(); ++i) {
        char c = flat[i];
        if (c == '"') {
            inString = !inString;
            out += c;
            continue;
        }
        if (inString) {
            out += c;
            continue;
        }
        switch (c) {
        // Spaces outside strings are dropped; the ones that belong after ':' are added back below.
        case ' ':
            break;
        case '}':
        case ']':
            --level;
            newline(level);
            out += c;
            break;
        case '{':
        case '[':
            out += c;
            // An empty container such as [] or {} stays on one line and leaves the level
            // unchanged.
            if (i + 1 < flat.size() && (flat[i + 1] == '}' || flat[i + 1] == ']')) {
                out += flat[++i];
            } else {
                newline(level + 1);
                ++level;
            }
            break;
        case ',':
            out += c;
            newline(level);
            break;
        case ':':
            out += ": ";
            break;
        default:
            out += c;
        }
    }
    return out;
}
