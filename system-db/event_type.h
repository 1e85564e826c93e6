#pragma once

// What a backup/restore event asks the worker to do; 0 in an empty record.
// Stored as its integer value.
enum EventType : int {
    EVENT_TYPE_NONE = 0,
    // Backup straight to the server.
    EVENT_TYPE_BACKUP = 1,
    // Recovery requested from the Mac.
    EVENT_TYPE_RECOVERY = 2,
    // Restore of a server running task.
    EVENT_TYPE_RESTORE = 3,
    // Backup into the local cache.
    EVENT_TYPE_CACHE_BACKUP = 4,
    // Upload of a cached backup to the server.
    EVENT_TYPE_CACHE_UPLOAD = 5,
    EVENT_TYPE_PRE_BACKUP = 6,
};

// Any value outside the table gives false for all four.
bool isBackupEvent(EventType type);
bool isCachedEvent(EventType type);
bool isDirectUploadEvent(EventType type);
bool isSnapshotEvent(EventType type);
