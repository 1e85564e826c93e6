#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Type codes of a PObject. The wire codec sends them, so the numbers are fixed.
enum PObjectType : int32_t {
    PObjectTypeNull = 0,
    PObjectTypeArray = 1,
    PObjectTypeMap = 2,
    PObjectTypeInteger = 3,
    PObjectTypeString = 4,
    PObjectTypeBinary = 5,
    PObjectTypeBinaryEx = 6,
    PObjectTypeBuffer = 7,
};

// The one dynamic value of the system: every request, response and pushed
// command is a map of these. A plain value: copies are deep, assignment
// replaces, accessors never fail (const ones fall back to shared empty values,
// non-const ones convert the object to the asked type). A PObject is used by
// one thread at a time.
class PObject {
public:
    typedef std::vector<PObject> array_type;
    // Keys ordered byte-wise (std::string compares as unsigned char).
    typedef std::map<std::string, PObject> map_type;

    // A stretch of a local file; over the wire its bytes travel, not the path.
    struct binary_type {
        uint64_t offset = 0;
        uint64_t length = 0;
        std::string path;

        void clear();
        bool empty() const { return path.empty(); }
    };

    // File content with the digests computed by the sender and the receiver.
    struct binary_ex_type {
        std::string path;
        uint64_t offset = 0;
        uint64_t length = 0;
        std::string hash_algo;
        std::string send_hash;
        std::string recv_hash;

        void clear();
        bool empty() const { return path.empty(); }
    };

    // Raw bytes in one malloc'ed block. The block is resized to exactly the
    // needed length when it is too small or more than twice too large, so it
    // never wastes more than half; bytes beyond `size` are always zero after
    // assign().
    struct buffer_type {
        uint32_t size = 0;
        uint32_t capacity = 0;
        char *data = nullptr;

        buffer_type() = default;
        buffer_type(const buffer_type &other);
        buffer_type &operator=(const buffer_type &other);
        ~buffer_type();

        // Copies n bytes in; 0, or -1 when the block could not be resized
        // (the buffer is then unchanged).
        int assign(const char *src, unsigned n);
        // Resizes the block for n bytes without touching the bytes; 0 or -1.
        int realloc_data(unsigned n);
        // Takes over `block` (from malloc) holding n bytes, without a copy: the
        // cheap way for a sender to hand a large body over. The old block is
        // freed; the caller must no longer use or free `block`.
        void adopt(char *block, uint32_t n);
        // Hands the block (free it with free()) to the caller; the buffer is
        // left empty, without a block.
        char *release();
        // Zeroes the whole block and empties the buffer; the block is kept.
        void clear();
        bool empty() const { return size == 0; }
    };

    template <typename T> struct type_trait;

    static const PObject empty_object;
    static const map_type empty_map;
    static const array_type empty_array;
    static const binary_type empty_binary;
    static const binary_ex_type empty_binary_ex;
    static const buffer_type empty_buffer;

    PObject() = default;
    PObject(const PObject &other);
    PObject(const std::string &value);
    PObject(const char *value);
    PObject(unsigned long long value);
    // uint64_t and size_t are unsigned long on this platform.
    PObject(unsigned long value);
    PObject(const buffer_type &value);
    ~PObject();

    PObject &operator=(const PObject &other);
    PObject &operator=(const std::string &value);
    PObject &operator=(const char *value);
    PObject &operator=(unsigned long long value);
    PObject &operator=(unsigned long value);
    // Sign-extended to 64 bits: -1 is stored as 18446744073709551615.
    PObject &operator=(int value);
    PObject &operator=(unsigned int value);
    PObject &operator=(bool value);
    PObject &operator=(const map_type &value);
    PObject &operator=(const array_type &value);
    PObject &operator=(const binary_type &value);
    PObject &operator=(const binary_ex_type &value);
    PObject &operator=(const buffer_type &value);

    // Frees the held value; the object becomes null.
    void clear();
    // Exchanges the values without copying: the cheap way to hand a value over.
    void swap(PObject &other);

    PObjectType getType() const { return m_type; }
    bool isNull() const { return m_type == PObjectTypeNull; }
    bool isInteger() const { return m_type == PObjectTypeInteger; }
    bool isString() const { return m_type == PObjectTypeString; }
    bool isMap() const { return m_type == PObjectTypeMap; }
    bool isArray() const { return m_type == PObjectTypeArray; }
    bool isBinary() const { return m_type == PObjectTypeBinary; }
    bool isBinaryEx() const { return m_type == PObjectTypeBinaryEx; }
    bool isBuffer() const { return m_type == PObjectTypeBuffer; }
    bool isContainer() const;
    bool isPrimitive() const;

    bool isEmpty() const;
    bool asBool() const;

    // 0 for anything but an integer; the narrower forms take the low bits.
    unsigned long long asInteger() const;
    unsigned long long asUInt64() const;
    long long asInt64() const;
    uint32_t asUInt32() const;
    int32_t asInt32() const;
    uint16_t asUInt16() const;
    int16_t asInt16() const;
    uint8_t asUInt8() const;
    int8_t asInt8() const;

    // A string's text; an integer's low 32 bits in unsigned decimal; else "".
    std::string asString() const;

    const map_type &asMap() const;
    const array_type &asArray() const;
    const binary_type &asBinary() const;
    const binary_ex_type &asBinaryEx() const;
    const buffer_type &asBuffer() const;
    map_type &asMap();
    array_type &asArray();
    binary_type &asBinary();
    binary_ex_type &asBinaryEx();
    buffer_type &asBuffer();

    bool hasMember(const std::string &key) const;
    std::vector<std::string> getMembers() const;
    // Never inserts: a missing member or a non-map gives empty_object.
    const PObject &operator[](const std::string &key) const;
    // Makes the object a map if it is not one and inserts a null member.
    PObject &operator[](const std::string &key);
    // Element n of an array, or the value of the n-th member of a map in key
    // order; empty_object when out of range.
    const PObject &operator[](size_t n) const;
    // As above, but throws std::out_of_range when out of range; never appends.
    PObject &operator[](size_t n);

    // One-line text for logs; values of password-like keys are masked.
    std::string toString() const;
    // As toString(), with string values escaped for JSON.
    std::string toJsonString() const;
    // toString() broken into indented lines, for long log dumps.
    std::string toPrettyString() const;
    static std::string EscapeJsonString(const std::string &text);
    // Whether values under this key are secrets that no log line may show:
    // the one list behind every masked text form (toString and its variants,
    // the codec's trace), so a new secret key is added there and nowhere else.
    static bool IsSecretKey(const std::string &key);

private:
    template <typename T> T &payload() const { return *static_cast<T *>(m_value); }
    // Frees the held value and installs `value`, which must be of type T.
    template <typename T> T &install(T *value);
    void copy(const PObject &other);
    std::string _toString(bool escape) const;
    void appendText(std::string &out, bool escape) const;

    PObjectType m_type = PObjectTypeNull;
    void *m_value = nullptr;
};

template <> struct PObject::type_trait<PObject::array_type> {
    static constexpr PObjectType value = PObjectTypeArray;
};
template <> struct PObject::type_trait<PObject::map_type> {
    static constexpr PObjectType value = PObjectTypeMap;
};
template <> struct PObject::type_trait<unsigned long long> {
    static constexpr PObjectType value = PObjectTypeInteger;
};
template <> struct PObject::type_trait<std::string> {
    static constexpr PObjectType value = PObjectTypeString;
};
template <> struct PObject::type_trait<PObject::binary_type> {
    static constexpr PObjectType value = PObjectTypeBinary;
};
template <> struct PObject::type_trait<PObject::binary_ex_type> {
    static constexpr PObjectType value = PObjectTypeBinaryEx;
};
template <> struct PObject::type_trait<PObject::buffer_type> {
    static constexpr PObjectType value = PObjectTypeBuffer;
};
