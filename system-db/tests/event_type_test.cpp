/*
 * Checks the four event-type predicates against a table with one row per EventType value, plus the
 * undefined values 7 and -1.
 */
#include "system-db/event_type.h"

#include <gtest/gtest.h>

namespace {

TEST(EventTypeTest, PredicatesFollowTheKindOfWork) {
    struct Row {
        int type;
        bool backup, cached, directUpload, snapshot;
    } rows[] = {
        {EVENT_TYPE_NONE, false, false, false, false},
        {EVENT_TYPE_BACKUP, true, false, true, true},
        {EVENT_TYPE_RECOVERY, false, false, false, false},
        {EVENT_TYPE_RESTORE, false, false, false, false},
        {EVENT_TYPE_CACHE_BACKUP, true, true, false, true},
        {EVENT_TYPE_CACHE_UPLOAD, true, true, true, false},
        {EVENT_TYPE_PRE_BACKUP, false, false, false, false},
        {7, false, false, false, false},
        {-1, false, false, false, false},
    };
    // Out-of-range values cast into EventType must answer false to every predicate; SCOPED_TRACE
    // names the failing type.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.type);
        const EventType type = static_cast<EventType>(row.type);
        EXPECT_EQ(isBackupEvent(type), row.backup);
        EXPECT_EQ(isCachedEvent(type), row.cached);
        EXPECT_EQ(isDirectUploadEvent(type), row.directUpload);
        EXPECT_EQ(isSnapshotEvent(type), row.snapshot);
    }
}

} // namespace
