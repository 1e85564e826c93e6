/*
 * Tests PObject, a tagged value that holds null, an integer, a string, an array, a map, a buffer,
 * a binary or a binary_ex, and its buffer_type. Small helpers build maps, arrays and buffers by
 * assigning a container type or by filling asBuffer() on a null object. The value tests cover type
 * codes and emptiness, integer narrowing, and the split between const and non-const access. Const
 * accessors return shared empty fallbacks; non-const ones convert the object to the asked type.
 * They also cover positional indexing, key order, deep copies, self-assignment and swap. The
 * buffer tests check when the block is reallocated, that bytes past the size are zeroed, and how
 * blocks are handed in and out with adopt and release.
 */
#include "lib/protocol/pobject.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

// Assigning a map_type turns the null object into a map, so even an empty list gives an empty map
// rather than null, which the emptiness table relies on.
PObject makeMap(std::initializer_list<std::pair<const std::string, PObject>> members) {
    PObject obj;
    obj = PObject::map_type(members);
    return obj;
}

// Same pattern for arrays: an empty list still yields an array-typed object.
PObject makeArray(std::initializer_list<PObject> elements) {
    PObject obj;
    obj = PObject::array_type(elements);
    return obj;
}

// asBuffer() on a null object converts it to a buffer first; the size is narrowed to unsigned, so
// callers pass only short strings.
PObject makeBuffer(const std::string &bytes) {
    PObject obj;
    obj.asBuffer().assign(bytes.data(), static_cast<unsigned>(bytes.size()));
    return obj;
}

// Used to prove that bytes past a buffer's size are cleared rather than left over from earlier
// content.
bool allZero(const char *p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i] != 0)
            return false;
    return true;
}

} // namespace

// A default object is null, each accessor falls back to its empty value, and the text form is the
// word null.
TEST(PObjectValue, DefaultObjectIsNull) {
    PObject obj;
    EXPECT_TRUE(obj.isNull());
    EXPECT_TRUE(obj.isEmpty());
    EXPECT_FALSE(obj.asBool());
    EXPECT_FALSE(obj.isContainer());
    EXPECT_FALSE(obj.isPrimitive());
    EXPECT_EQ(obj.asString(), "");
    EXPECT_EQ(obj.asInteger(), 0u);
    EXPECT_EQ(obj.toString(), "null");
}

TEST(PObjectValue, TypeCodesAndEmptiness) {
    PObject::binary_type file;
    file.path = "/f";
    PObject::binary_ex_type fileEx;
    fileEx.path = "/g";
    // binary_type and binary_ex_type are assigned directly; emptyBinary gets a default
    // binary_type, whose empty path is what makes it count as empty.
    PObject binary, binaryEx, emptyBinary;
    binary = file;
    binaryEx = fileEx;
    emptyBinary = PObject::binary_type();

    // Each row pairs a value with its expected type code and predicates. Integer 0 is not empty
    // yet asBool is false, while empty strings, arrays, maps and buffers are both empty and false.
    // A binary is empty only without a path, and binary_ex counts as a container where binary
    // counts as a primitive.
    struct Case {
        const char *name;
        PObject value;
        PObjectType type;
        bool container;
        bool primitive;
        bool empty;
        bool asBool;
    };
    const Case cases[] = {
        {"integer 0", PObject(0ULL), PObjectTypeInteger, false, true, false, false},
        {"integer 7", PObject(7ULL), PObjectTypeInteger, false, true, false, true},
        {"empty string", PObject(""), PObjectTypeString, false, true, true, false},
        {"string", PObject("x"), PObjectTypeString, false, true, false, true},
        {"empty array", makeArray({}), PObjectTypeArray, true, false, true, false},
        {"array", makeArray({PObject()}), PObjectTypeArray, true, false, false, true},
        {"empty map", makeMap({}), PObjectTypeMap, true, false, true, false},
        {"map", makeMap({{"k", PObject()}}), PObjectTypeMap, true, false, false, true},
        {"binary", binary, PObjectTypeBinary, false, true, false, true},
        {"binary without path", emptyBinary, PObjectTypeBinary, false, true, true, false},
        {"binary_ex", binaryEx, PObjectTypeBinaryEx, true, false, false, true},
        {"empty buffer", PObject(PObject::buffer_type()), PObjectTypeBuffer, false, true, true,
         false},
        {"buffer", makeBuffer("ab"), PObjectTypeBuffer, false, true, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.value.getType(), c.type);
        EXPECT_FALSE(c.value.isNull());
        EXPECT_EQ(c.value.isContainer(), c.container);
        EXPECT_EQ(c.value.isPrimitive(), c.primitive);
        EXPECT_EQ(c.value.isEmpty(), c.empty);
        EXPECT_EQ(c.value.asBool(), c.asBool);
    }
    // type_trait maps a payload type to its PObjectType code at compile time.
    EXPECT_EQ(PObject::type_trait<PObject::map_type>::value, PObjectTypeMap);
    EXPECT_EQ(PObject::type_trait<PObject::buffer_type>::value, PObjectTypeBuffer);
}

// The integer payload is 64-bit unsigned. -2 is stored sign-extended as 2^64-2, and each narrower
// accessor truncates that, so asUInt32 gives 2^32-2 and asUInt8 gives 0xFE.
TEST(PObjectValue, IntegerAssignmentsAndNarrowing) {
    PObject obj;
    obj = -2;
    EXPECT_EQ(obj.asInt32(), -2);
    EXPECT_EQ(obj.asUInt32(), 4294967294u);
    EXPECT_EQ(obj.asInteger(), 18446744073709551614ull);
    EXPECT_EQ(obj.asInt64(), -2);
    EXPECT_EQ(obj.asInt16(), -2);
    EXPECT_EQ(obj.asUInt8(), 0xFE);
    EXPECT_EQ(obj.asInt8(), -2);
    EXPECT_EQ(obj.toString(), "18446744073709551614");

    obj = 0xFFFFFFFFu; // unsigned int: zero-extended
    EXPECT_EQ(obj.asInteger(), 0xFFFFFFFFull);
    EXPECT_EQ(obj.asUInt16(), 0xFFFF);

    // A bool is stored as integer 1 or 0, not as a separate type.
    obj = true;
    EXPECT_EQ(obj.asInteger(), 1u);
    obj = false;
    EXPECT_TRUE(obj.isInteger());
    EXPECT_EQ(obj.asInteger(), 0u);

    obj = static_cast<uint64_t>(4294967297ull);
    EXPECT_EQ(obj.asString(), "1"); // text of the low 32 bits only
    // toString, unlike asString, prints the full 64-bit value.
    EXPECT_EQ(obj.toString(), "4294967297");

    // Integer accessors of non-integers give 0, and a map has no text.
    EXPECT_EQ(PObject("12").asInteger(), 0u);
    EXPECT_EQ(makeMap({{"a", PObject(1ULL)}}).asString(), "");
}

// Const accessors never convert. A missing member, or a container asked of the wrong kind, returns
// a reference to a static empty value, so the object keeps its type and content.
TEST(PObjectValue, ConstAccessLeavesTheObjectAlone) {
    const PObject nullObj;
    const PObject str("text");
    EXPECT_TRUE(nullObj["x"].isNull());
    EXPECT_TRUE(str["x"].isNull());
    EXPECT_TRUE(str.asArray().empty());
    EXPECT_TRUE(str.asBuffer().empty());
    EXPECT_FALSE(str.hasMember("x"));
    EXPECT_TRUE(nullObj.isNull());
    EXPECT_EQ(str.asString(), "text");
    EXPECT_TRUE(str.getMembers().empty());
    // The fall-backs are the shared empty values, not copies.
    EXPECT_EQ(&str["x"], &PObject::empty_object);
    EXPECT_EQ(&str.asMap(), &PObject::empty_map);
}

// Non-const accessors replace the payload with an empty value of the asked kind and drop the old
// content. operator[] with a key also inserts that key with a null value.
TEST(PObjectValue, NonConstAccessConvertsToTheAskedType) {
    PObject obj("dropped");
    obj["x"];
    EXPECT_TRUE(obj.isMap());
    EXPECT_EQ(obj.getMembers(), std::vector<std::string>{"x"});
    EXPECT_TRUE(obj["x"].isNull());

    PObject num(5ULL);
    EXPECT_TRUE(num.asArray().empty());
    EXPECT_TRUE(num.isArray());

    PObject request;
    // Assigning through a missing key is how requests are built: the null object becomes a map and
    // the key is inserted.
    request["action"] = "get_status";
    EXPECT_EQ(request.toString(), "{\"action\": \"get_status\"}");

    PObject buf("x");
    EXPECT_TRUE(buf.asBuffer().empty());
    EXPECT_TRUE(buf.isBuffer());
    PObject bin(1ULL);
    // asBinaryEx converts an integer to an empty binary_ex, just as asBuffer converts a string.
    EXPECT_TRUE(bin.asBinaryEx().empty());
    EXPECT_TRUE(bin.isBinaryEx());
}

// Positional indexing works on arrays and, in key order, on maps. Out of range, the const form
// returns the empty object while the non-const form throws std::out_of_range without appending
// anything.
TEST(PObjectValue, ElementsByPosition) {
    PObject map = makeMap({{"a", PObject(1ULL)}, {"b", PObject(2ULL)}, {"c", PObject(3ULL)}});
    const PObject &constMap = map;
    // Index 2 is the third key in order, c, so the value read is 3.
    EXPECT_EQ(map[size_t(2)].asInteger(), 3u);
    EXPECT_TRUE(constMap[size_t(3)].isNull());
    try {
        map[size_t(3)];
        FAIL() << "no exception";
    } catch (const std::out_of_range &e) {
        EXPECT_STREQ(e.what(), "out_of_range: PObject::operator[]");
    }
    EXPECT_EQ(map.asMap().size(), 3u); // nothing appended

    PObject array = makeArray({PObject("x"), PObject(9ULL)});
    array[size_t(1)] = "y";
    EXPECT_EQ(array.toString(), "[\"x\", \"y\"]");
    EXPECT_THROW(array[size_t(2)], std::out_of_range);
    EXPECT_EQ(array.asArray().size(), 2u);

    PObject str("s");
    // A non-container throws too, and the failed access does not convert it to an array.
    EXPECT_THROW(str[size_t(0)], std::out_of_range);
    EXPECT_TRUE(str.isString());
}

// Keys are ordered by raw byte value: uppercase before the underscore, before lowercase. The key
// whose first byte is 0xC3 comes last because that byte is above every ASCII one.
TEST(PObjectValue, MembersAreInByteOrder) {
    PObject obj = makeMap({{"b", PObject(1ULL)},
                           {"a", PObject(2ULL)},
                           {"_c", PObject(3ULL)},
                           {"B", PObject(4ULL)},
                           {"\xC3\xA9", PObject(5ULL)}});
    std::vector<std::string> expected{"B", "_c", "a", "b", "\xC3\xA9"};
    EXPECT_EQ(obj.getMembers(), expected);
    EXPECT_TRUE(obj.hasMember("_c"));
    EXPECT_FALSE(obj.hasMember("c"));
}

// Copying walks the whole tree. Changing a nested map value and a buffer through the copy leaves
// the original untouched, and the original buffer's text form shows only its length.
TEST(PObjectValue, CopiesAreDeepAndIndependent) {
    PObject original =
        makeMap({{"list", makeArray({PObject(1ULL), makeMap({{"k", PObject("v")}})})},
                 {"raw", makeBuffer("bytes")}});
    PObject copy(original);
    copy["list"][size_t(1)]["k"] = "changed";
    copy["raw"].asBuffer().assign("XYZ", 3);
    EXPECT_EQ(original.toString(),
              "{\"list\": [1, {\"k\": \"v\"}], \"raw\": {\"data_length\": 5}}");
    EXPECT_EQ(std::string(original["raw"].asBuffer().data, 5), "bytes");

    // A copied buffer gets an exact-size block of its own.
    PObject::buffer_type big;
    // A 64-byte block that then receives 36 bytes is kept, because 64 is less than twice 36 (72),
    // so the capacity stays 64.
    ASSERT_EQ(big.realloc_data(64), 0);
    ASSERT_EQ(big.assign("abcdefghijklmnopqrstuvwxyz0123456789", 36), 0);
    EXPECT_EQ(big.capacity, 64u);
    // Copying into a PObject allocates exactly size bytes, so the copy's capacity is 36, not 64.
    PObject holder(big);
    EXPECT_EQ(holder.asBuffer().size, 36u);
    EXPECT_EQ(holder.asBuffer().capacity, 36u);
    EXPECT_NE(holder.asBuffer().data, big.data);
    EXPECT_EQ(std::memcmp(holder.asBuffer().data, big.data, 36), 0);

    // Assigning over a string replaces it with a deep copy; clearing the copy's list does not
    // reach the original.
    PObject assigned("old");
    assigned = original;
    assigned["list"].clear();
    EXPECT_TRUE(original["list"].isArray());
}

// Assignment works even when the source lives inside the payload being replaced. The test tries a
// map member, self-assignment, a string held in an array and a buffer's own block.
TEST(PObjectValue, AssignFromPartOfItself) {
    PObject obj = makeMap({{"data", makeMap({{"x", PObject("inner")}})}});
    obj = obj["data"];
    EXPECT_EQ(obj.toString(), "{\"x\": \"inner\"}");

    obj = obj;
    EXPECT_EQ(obj.toString(), "{\"x\": \"inner\"}");

    PObject list = makeArray({PObject("a")});
    list = list.asArray()[0].asString();
    EXPECT_EQ(list.toString(), "\"a\"");

    PObject buf = makeBuffer("abc");
    buf = buf.asBuffer();
    EXPECT_EQ(std::string(buf.asBuffer().data, buf.asBuffer().size), "abc");
}

// swap exchanges payloads in place: b ends up holding the very array a held, which the unchanged
// address proves.
TEST(PObjectValue, SwapExchangesWithoutCopying) {
    PObject a = makeArray({PObject(1ULL)});
    PObject b("text");
    const PObject::array_type *held = &a.asArray();
    a.swap(b);
    EXPECT_EQ(a.asString(), "text");
    EXPECT_EQ(&b.asArray(), held);
    // clear returns the object to null, not to an empty value of its kind.
    a.clear();
    EXPECT_TRUE(a.isNull());
}

// The block is reallocated only when the new size exceeds the capacity or the capacity is at least
// twice the new size. 60 into 100 keeps the block, 40 into 100 shrinks it to 40, and 0 drops the
// capacity to 0.
TEST(PObjectBuffer, ResizesOnlyWhenTooSmallOrTwiceTooLarge) {
    PObject::buffer_type buf;
    ASSERT_EQ(buf.realloc_data(100), 0);
    EXPECT_EQ(buf.capacity, 100u);
    EXPECT_EQ(buf.size, 0u);
    std::string full(100, 'x');
    ASSERT_EQ(buf.assign(full.data(), 100), 0);

    std::string sixty(60, 'y');
    ASSERT_EQ(buf.assign(sixty.data(), 60), 0);
    EXPECT_EQ(buf.capacity, 100u);
    EXPECT_EQ(buf.size, 60u);
    EXPECT_EQ(std::string(buf.data, 60), sixty);
    EXPECT_TRUE(allZero(buf.data + 60, 40)) << "stale bytes beyond the size";

    std::string forty(40, 'z');
    ASSERT_EQ(buf.assign(forty.data(), 40), 0);
    EXPECT_EQ(buf.capacity, 40u);
    EXPECT_EQ(std::string(buf.data, 40), forty);

    ASSERT_EQ(buf.assign("", 0), 0);
    EXPECT_TRUE(buf.empty());
    EXPECT_EQ(buf.capacity, 0u);

    PObject::buffer_type other;
    ASSERT_EQ(other.assign("0123456789", 10), 0);
    // Buffer assignment copies into a block of its own rather than sharing the other pointer.
    buf = other;
    EXPECT_EQ(std::string(buf.data, buf.size), "0123456789");
    EXPECT_NE(buf.data, other.data);

    // clear keeps the block and zeroes all of it, so a later assign can reuse the memory.
    char *block = buf.data;
    buf.clear();
    EXPECT_TRUE(buf.empty());
    EXPECT_EQ(buf.data, block);
    EXPECT_TRUE(allZero(buf.data, buf.capacity));
}

// The source pointer lies inside the destination's own block, so the result depends on the source
// bytes being taken before that block is zeroed or replaced.
TEST(PObjectBuffer, AssignFromItsOwnBytes) {
    PObject::buffer_type buf;
    ASSERT_EQ(buf.assign("headerPAYLOAD", 13), 0);
    // Dropping a prefix: the source lies in the block that is zeroed first.
    ASSERT_EQ(buf.assign(buf.data + 6, 7), 0);
    EXPECT_EQ(std::string(buf.data, buf.size), "PAYLOAD");
    // Shrinking far enough to move the block.
    std::string big(100, 'q');
    // The text end sits at offset 90 of a 100-byte block. Asking for 3 bytes from there moves the
    // block because 100 is at least twice 3, yet the result still reads end.
    big.replace(90, 3, "end");
    ASSERT_EQ(buf.assign(big.data(), 100), 0);
    ASSERT_EQ(buf.assign(buf.data + 90, 3), 0);
    EXPECT_EQ(buf.capacity, 3u);
    EXPECT_EQ(std::string(buf.data, buf.size), "end");
}

TEST(PObjectBuffer, ShrinkingTheBlockNeverLeavesTheSizeBeyondIt) {
    PObject::buffer_type buf;
    std::string bytes(60, 'b');
    ASSERT_EQ(buf.assign(bytes.data(), 60), 0);
    // Shrinking the capacity from 60 to 20 also cuts the size, so the size never points past the
    // block.
    ASSERT_EQ(buf.realloc_data(20), 0);
    EXPECT_EQ(buf.capacity, 20u);
    EXPECT_LE(buf.size, buf.capacity);
    // The bytes that still fit are untouched.
    EXPECT_EQ(std::string(buf.data, 20), std::string(20, 'b'));
    // A copy reads only what the block holds.
    PObject copy(buf);
    EXPECT_EQ(copy.asBuffer().size, buf.size);
}

// adopt takes a malloc'd block as both size and capacity. release hands it back and leaves the
// buffer empty with a null pointer and capacity 0, and the caller then owns it and frees it with
// free.
TEST(PObjectBuffer, AdoptAndReleaseHandBlocksOverWithoutACopy) {
    PObject message;
    char *block = static_cast<char *>(std::malloc(5));
    std::memcpy(block, "abcde", 5);
    PObject::buffer_type &buf = message["data"].asBuffer();
    ASSERT_EQ(buf.assign("old bytes", 9), 0);
    buf.adopt(block, 5); // the old block is freed (the sanitizer run checks)
    EXPECT_EQ(buf.data, block);
    EXPECT_EQ(buf.size, 5u);
    EXPECT_EQ(buf.capacity, 5u);
    // Copies still get their own block.
    PObject copy(message);
    // Even an adopted block is duplicated when the owning PObject is copied.
    EXPECT_NE(copy["data"].asBuffer().data, block);

    char *back = buf.release();
    EXPECT_EQ(back, block);
    EXPECT_TRUE(buf.empty());
    EXPECT_EQ(buf.data, nullptr);
    EXPECT_EQ(buf.capacity, 0u);
    std::free(back);

    buf.adopt(nullptr, 7); // nothing to hold: an empty buffer
    EXPECT_TRUE(buf.empty());
    EXPECT_EQ(buf.capacity, 0u);
}
