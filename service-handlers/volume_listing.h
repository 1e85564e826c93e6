#pragma once

#include <string>

class PObject;

// Appends one map per mounted volume to `list` (made an array first unless it
// is one): "name" and "path" (the mount path), "is_dir", "file_system",
// "is_dynamic_volume", "is_system_drive", "volume_name" (the UUID),
// "used_size" (a volume group's whole size for its entry), "free_size" (bytes
// free to an ordinary user) and "exclude_reason". A volume group has one
// entry, its data volume when mounted. "is_system_drive" marks only the
// volume mounted at the system drive ("/"); the server's folder browser
// reads it as that. Runs a fresh discovery; 0, or -1 with the list untouched
// when discovery fails.
int listVolume(PObject &list);

// The same, and the "volume_name" of the entry that stands for the volume
// group the Mac started from (empty when none is listed). Since macOS 10.15
// that group is listed by its data volume, so no entry is the system drive.
int listVolume(PObject &list, std::string &bootGroupEntry);
