#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

class PropertyList;
struct APFSContainer;
struct APFSVolumeGroup;

// The APFS roles of a volume as one bit set. The last four values share bits
// 6 to 8, so they tell each other apart only while a volume has one of them;
// callers compare the whole value (1 is a system volume alone, 2 a data volume
// alone).
typedef int32_t VolumeRole;
constexpr VolumeRole VOLUME_ROLE_NONE = 0x0;
constexpr VolumeRole VOLUME_ROLE_SYSTEM = 0x1;
constexpr VolumeRole VOLUME_ROLE_DATA = 0x2;
constexpr VolumeRole VOLUME_ROLE_RECOVERY = 0x4;
constexpr VolumeRole VOLUME_ROLE_VM = 0x8;
constexpr VolumeRole VOLUME_ROLE_PREBOOT = 0x10;
constexpr VolumeRole VOLUME_ROLE_INSTALLER = 0x20;
constexpr VolumeRole VOLUME_ROLE_UPDATE = 0xC0;
constexpr VolumeRole VOLUME_ROLE_XART = 0x100;
constexpr VolumeRole VOLUME_ROLE_HARDWARE = 0x140;
constexpr VolumeRole VOLUME_ROLE_BACKUP = 0x180;

typedef std::vector<std::pair<unsigned long long, unsigned long long>> ExtentList;

// ORs the value of one role name as diskutil prints it (case-sensitive) into
// roles; an unknown name adds nothing and is logged.
void addVolumeRoles(std::string &name, int &roles);
// The roles of one volume dictionary of "diskutil apfs list -plist" (its
// "Role" array); 0 without any.
int fillVolumeRoles(PropertyList const &volume);

// The names of the group's volumes, in order, joined with ", ".
std::string getVolumeNameList(APFSVolumeGroup const &group);
// The display name of the group (its volume names) or of the volume outside
// groups with that UUID; "" when the container holds neither.
std::string getVolumeAliasFromUUID(APFSContainer const &container, std::string const &uuid);

// Appends the extents (byte offset, byte length) of the backup's image file
// "vane_img" at the root of the volume `disk` (e.g. disk4s1), as the bundle
// tool hfsdump lists them. 0, or -1 when the tool cannot start, exits
// non-zero or prints an extent line that does not parse; extents read before
// a failure stay appended.
int getImageFileExtent(std::string const &disk, ExtentList &extents);
// The reading half of getImageFileExtent: takes every "in_extents" line of
// the tool's output. 0, or -1 at the first extent line without an offset
// (reading stops there).
int readImageFileExtents(FILE *output, ExtentList &extents);

// Whether the four cache entries of one image exist under the folder.
bool checkCacheExist(std::string const &folder);
