/*
 * Reads LogData from a PObject map as the status handlers pass it: an empty map, a full one,
 * values wider than the fields, and values of the wrong kind.
 */
#include "lib/protocol/pobject.h"
#include "shared-struct/log-db-data.h"

#include <gtest/gtest.h>

namespace {

TEST(LogDataTest, ReadsTheStatusHandlersMap) {
    struct Case {
        const char *name;
        PObject map;
        int32_t id;
        uint64_t time;
        int32_t type;
        std::string event;
    };
    PObject full;
    full["id"] = 17;
    full["time"] = 4102444800ull;
    full["type"] = 1101;
    full["event"] = "{\"task\":\"Bob's Mac\"}";
    full["force_upload"] = true;

    PObject wide;
    wide["id"] = -1;
    wide["time"] = 18446744073709551615ull;
    wide["type"] = (1ull << 32) + 6017;
    wide["event"] = 42;

    PObject wrongTypes;
    wrongTypes["id"] = "17";
    wrongTypes["type"] = "1101";
    wrongTypes["event"] = PObject::map_type{{"a", PObject("b")}};

    // type keeps only the low 32 bits, so (1 << 32) + 6017 gives 6017. An integer event becomes
    // the text "42". Text ids and types and a map event read as 0 and empty text. force_upload
    // stays false even when the map sets it.
    const Case cases[] = {
        {"empty map", PObject(), 0, 0, 0, ""},
        {"all keys", full, 17, 4102444800ull, 1101, "{\"task\":\"Bob's Mac\"}"},
        {"wide values", wide, -1, 18446744073709551615ull, 6017, "42"},
        {"texts and maps", wrongTypes, 0, 0, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogData data = LogData::fromPObject(c.map);
        EXPECT_EQ(c.id, data.id);
        EXPECT_EQ(c.time, data.time);
        EXPECT_EQ(c.type, data.type);
        EXPECT_EQ(c.event, data.event);
        EXPECT_FALSE(data.force_upload);
    }
}

} // namespace
