#pragma once

// Why a volume or volume group is not backed up (exclude_reason of
// VolumeInfo and APFSVolumeGroup). Volume discovery sets only these.
enum ExcludeReason {
    EXCLUDE_REASON_NONE = 0,
    EXCLUDE_REASON_EXTERNAL_USB = 2,
    EXCLUDE_REASON_DISK_IMAGE = 8,
    EXCLUDE_REASON_NON_SYSTEM_ROLE = 9,
    EXCLUDE_REASON_DATA_ONLY_GROUP = 10,
    EXCLUDE_REASON_UNKNOWN_GROUP = 11,
    EXCLUDE_REASON_RESERVED_NAME = 12,
    EXCLUDE_REASON_FRAGMENT_SIZE = 13,
};
