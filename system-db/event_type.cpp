/*
 * Sorts event types into overlapping groups. Cached means cache backup or cache upload, direct
 * upload means backup or cache upload, and snapshot means backup or cache backup. Recovery,
 * restore and pre-backup belong to none.
 */
#include "system-db/event_type.h"

bool isBackupEvent(EventType type) {
    return type == EVENT_TYPE_BACKUP || type == EVENT_TYPE_CACHE_BACKUP ||
           type == EVENT_TYPE_CACHE_UPLOAD;
}

bool isCachedEvent(EventType type) {
    return type == EVENT_TYPE_CACHE_BACKUP || type == EVENT_TYPE_CACHE_UPLOAD;
}

bool isDirectUploadEvent(EventType type) {
    return type == EVENT_TYPE_BACKUP || type == EVENT_TYPE_CACHE_UPLOAD;
}

bool isSnapshotEvent(EventType type) {
    return type == EVENT_TYPE_BACKUP || type == EVENT_TYPE_CACHE_BACKUP;
}
