/*
 * Turns a PObject into tagged bytes and back. encode walks the value recursively through put,
 * while decode hands a byte-reading callback to a Decoder, which reads one tag and then the
 * payload that tag calls for. Each value starts with a one-byte tag, numbers go out big-endian,
 * and arrays and maps list their members and end with a 0x40 byte. File bodies are read from disk
 * on the way out and come back as plain buffers, so for them encoding and decoding are not
 * symmetric.
 */
#include "testing/server/wire_codec.h"

#include <cstdint>
#include <fstream>
#include <iterator>
#include <vector>

namespace vanetest {
namespace wire {
namespace {

// Decoder depth is 0 for the outermost value and grows by one per array or map level, so a value
// at depth 33 fails.
const int kMaxDepth = 32;
// 16 MiB; a buffer or file body announcing more fails before anything is allocated.
const uint32_t kMaxBuffer = 16u << 20;

// Writes the low `bytes` bytes of value, most significant first: 0x012C with bytes 2 gives 0x01
// then 0x2C, and any higher bytes are dropped.
void putNumber(std::string &out, uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) {
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    }
}

// Tag 0x10, a two-byte length, then the raw bytes; map keys take the same form, so the decoder can
// demand a 0x10 tag before each key.
void putString(std::string &out, const std::string &text) {
    out.push_back('\x10');
    putNumber(out, text.size(), 2);
    out += text;
}

void put(std::string &out, const PObject &value) {
    switch (value.getType()) {
    case PObjectTypeInteger: {
        const uint64_t n = value.asUInt64();
        // Smallest width that holds the value: 300 is at least 0x100 but below 0x10000, so it goes
        // out as 01 02 01 2C.
        const int bytes = n < 0x100 ? 1 : n < 0x10000 ? 2 : n < 0x100000000ull ? 4 : 8;
        out.push_back('\x01');
        out.push_back(static_cast<char>(bytes));
        putNumber(out, n, bytes);
        break;
    }
    case PObjectTypeString:
        putString(out, value.asString());
        break;
    case PObjectTypeBuffer: {
        const PObject::buffer_type &buffer = value.asBuffer();
        out.push_back('\x20');
        putNumber(out, buffer.size, 4);
        out.append(buffer.data, buffer.size);
        break;
    }
    case PObjectTypeBinary: {
        // A file body: the bytes of the stretch of the local file.
        const PObject::binary_type &file = value.asBinary();
        // A file that cannot be opened reads as empty, and an offset at or past its end yields an
        // empty body; substr also clips a length that runs past the end.
        std::ifstream in(file.path, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        bytes = file.offset < bytes.size() ? bytes.substr(file.offset, file.length) : "";
        out.push_back('\x30');
        // Eight-byte length, which the decoder reads back under the same kMaxBuffer limit as
        // buffers.
        putNumber(out, bytes.size(), 8);
        out += bytes;
        break;
    }
    case PObjectTypeArray:
        out.push_back('\x41');
        for (const PObject &element : value.asArray()) {
            put(out, element);
        }
        out.push_back('\x40');
        break;
    case PObjectTypeMap:
        out.push_back('\x42');
        for (const auto &member : value.asMap()) {
            putString(out, member.first);
            put(out, member.second);
        }
        out.push_back('\x40');
        break;
    // Anything else, null included, goes out as tag 0x00 followed by a zero byte, which the
    // decoder checks.
    default:
        out.append("\x00\x00", 2);
        break;
    }
}

// Reads one value through the callback, and every failure path goes through fail, so the first
// reason recorded is the one the caller sees.
class Decoder {
public:
    Decoder(const ReadExact &read, std::string *error) : m_read(read), m_error(error) {}

    // Decodes the payload of a tag that has already been read; containers read their members' tags
    // themselves and recurse with depth + 1.
    bool value(uint8_t tag, PObject &out, int depth) {
        if (depth > kMaxDepth) {
            return fail("nested too deep");
        }
        switch (tag) {
        case 0x00: {
            uint8_t zero = 0;
            if (!byte(zero) || zero != 0) {
                return fail("bad null");
            }
            out.clear();
            return true;
        }
        case 0x01: {
            uint8_t length = 0;
            if (!byte(length) || length > 8) {
                return fail("bad integer length");
            }
            uint64_t n = 0;
            if (!number(n, length)) {
                return false;
            }
            out = static_cast<unsigned long long>(n);
            return true;
        }
        case 0x10: {
            std::string text;
            if (!string(text)) {
                return false;
            }
            out = text;
            return true;
        }
        case 0x20: {
            uint64_t size = 0;
            // A short read has already recorded "short read", so this message only shows when the
            // announced size is too large.
            if (!number(size, 4) || size > kMaxBuffer) {
                return fail("bad buffer size");
            }
            // Straight into the value's own block: image streams carry many
            // megabytes, and a zero-fill and a copy of each cost more than
            // the transfer.
            out = PObject::buffer_type();
            PObject::buffer_type &buffer = out.asBuffer();
            if (buffer.realloc_data(static_cast<unsigned>(size)) != 0) {
                return fail("no memory for the buffer");
            }
            if (size > 0 && !read(buffer.data, size)) {
                return false;
            }
            // The size is set only once every byte has arrived.
            buffer.size = static_cast<uint32_t>(size);
            return true;
        }
        case 0x30: {
            // A file body arrives as a buffer of its bytes.
            uint64_t size = 0;
            if (!number(size, 8) || size > kMaxBuffer) {
                return fail("bad file body size");
            }
            std::vector<char> bytes(size);
            if (size > 0 && !read(bytes.data(), size)) {
                return false;
            }
            PObject::buffer_type buffer;
            buffer.assign(bytes.data(), static_cast<unsigned>(size));
            out = buffer;
            return true;
        }
        case 0x41: {
            PObject::array_type elements;
            for (;;) {
                uint8_t next = 0;
                if (!byte(next)) {
                    return false;
                }
                if (next == 0x40) {
                    break;
                }
                elements.emplace_back();
                // The element is appended first so it is filled in place; out is assigned only
                // after the closing 0x40, so a failure partway leaves out untouched.
                if (!value(next, elements.back(), depth + 1)) {
                    return false;
                }
            }
            out = elements;
            return true;
        }
        case 0x42: {
            PObject::map_type members;
            for (;;) {
                uint8_t next = 0;
                if (!byte(next)) {
                    return false;
                }
                if (next == 0x40) {
                    break;
                }
                std::string key;
                // A key must carry tag 0x10; a short read inside the key also lands here, but the
                // earlier "short read" reason is the one kept.
                if (next != 0x10 || !string(key)) {
                    return fail("map key is not a string");
                }
                uint8_t memberTag = 0;
                // members[key] creates the entry first, so a repeated key is decoded again into
                // the same entry, and the later value replaces the earlier one.
                if (!byte(memberTag) || !value(memberTag, members[key], depth + 1)) {
                    return false;
                }
            }
            out = members;
            return true;
        }
        default:
            return fail("unexpected tag " + std::to_string(tag));
        }
    }

    // Public so that decode can read the first tag; it goes through read, so a missing byte
    // records "short read".
    bool byte(uint8_t &b) { return read(reinterpret_cast<char *>(&b), 1); }

private:
    bool read(char *buffer, size_t n) {
        if (!m_read(buffer, n)) {
            return fail("short read");
        }
        return true;
    }

    // Big-endian, mirroring putNumber; with bytes 0, n becomes 0 without any read.
    bool number(uint64_t &n, int bytes) {
        unsigned char raw[8] = {};
        if (bytes > 0 && !read(reinterpret_cast<char *>(raw), bytes)) {
            return false;
        }
        n = 0;
        for (int i = 0; i < bytes; ++i) {
            n = (n << 8) | raw[i];
        }
        return true;
    }

    bool string(std::string &text) {
        uint64_t size = 0;
        if (!number(size, 2)) {
            return false;
        }
        text.assign(size, '\0');
        // A zero length returns an empty string without calling the reader.
        return size == 0 || read(&text[0], size);
    }

    // Writes only into an empty *m_error, which keeps the innermost reason; a caller that passes a
    // non-empty string gets it back unchanged.
    bool fail(const std::string &why) {
        if (m_error != nullptr && m_error->empty()) {
            *m_error = why;
        }
        return false;
    }

    // Held by reference: the Decoder lives only inside decode, which is while the caller's
    // callback exists.
    const ReadExact &m_read;
    std::string *m_error;
};

} // namespace

std::string encode(const PObject &value) {
    std::string out;
    put(out, value);
    return out;
}

// Reads exactly one value; any bytes after it stay unread for the next call.
bool decode(const ReadExact &read, PObject &value, std::string *error) {
    Decoder decoder(read, error);
    uint8_t tag = 0;
    return decoder.byte(tag) && decoder.value(tag, value, 0);
}

} // namespace wire
} // namespace vanetest
