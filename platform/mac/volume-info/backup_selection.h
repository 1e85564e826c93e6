#pragma once

#include <string>

class VolumeInfoManager;
class TaskInfo;
class SnapshotInfo;
struct DiskImage;
struct DiskInterval;
struct VolumeInfo;

// Decides what one task backs up from the layout the (initialized) manager
// found: applies the task's disk filter, copies the layout into the
// version's device description and appends one image per volume group with
// volumes and per volume outside groups. Every image is listed; the type of
// its intervals (1 taken, 5 left out) tells which are backed up, and a group
// is taken or left whole.
void analyzeDisk(VolumeInfoManager &manager, TaskInfo const &task, SnapshotInfo &snapshot);
// One interval of an image from one volume, with its type.
void insertAPFSVolume(TaskInfo const &task, VolumeInfo const &volume, DiskInterval &interval);
// Whether the task's source covers the volume, exclusions aside.
bool isVolumeInCustomList(TaskInfo const &task, VolumeInfo const &volume);
// The mount path as the listings show it (unchanged on the Mac).
std::string normalizeMountPath(std::string const &path);

bool isSystemDrive(int flags);
// Any of the System, Data, Recovery, VM or Preboot role bits.
bool isSystemVolumeRole(int roles);
bool isTaskHasSystemPath(TaskInfo const &task);
bool isDiskNeedUpload(TaskInfo const &task, DiskImage const &image);
