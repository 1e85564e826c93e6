/*
 * Builds a log entry from a protocol map's four keys; force_upload keeps its default of false.
 */
#include "shared-struct/log-db-data.h"

#include "lib/protocol/pobject.h"

LogData LogData::fromPObject(const PObject &object) {
    LogData data;
    data.id = static_cast<int32_t>(object["id"].asInteger());
    data.time = object["time"].asUInt64();
    data.type = static_cast<vanenvk::LogType>(static_cast<int32_t>(object["type"].asInteger()));
    data.event = object["event"].asString();
    return data;
}
