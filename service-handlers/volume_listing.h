#pragma once

class PObject;

// Appends one map per mounted volume to `list` (made an array first unless it
// is one): "name" and "path" (the mount path), "is_dir", "file_system",
// "is_dynamic_volume", "is_system_drive", "volume_name" (the UUID),
// "used_size" (a volume group's whole size for its entry), "free_size" (bytes
// free to an ordinary user) and "exclude_reason". A volume group has one
// entry, its data volume when mounted; for the group the Mac started from
// that entry stands for the system drive. Runs a fresh discovery; 0, or -1
// with the list untouched when discovery fails.
int listVolume(PObject &list);
