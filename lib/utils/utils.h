#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <json/value.h>

// Folder names kept for the instant-restore feature.
extern const char *const INSTANT_RESTORE_FOLDER_NAME; // "@InstantRestore"
extern const char *const INSTANT_RESTORE_FUSE_NAME;   // "@FuseMountpoint"

// Suffix of the installer file for an operating-system name ("-deb.zip",
// "-rpm.zip", ".msi", ".dmg" or "").
std::string GetDistroInstallerExtension(const std::string &osName);
// "deb", "rpm", "msi", "dmg" or "" by the same tests.
std::string GetInstallerExtension(const std::string &osName);
// 0 unknown, 1 Windows, 2 Linux, 3 Mac, 4 KVOS, from the start of the name in
// any case.
int osNameToPlatformType(std::string osName);
// "Windows", "Linux", "Mac", "KVOS" or "".
std::string GetBaseOsType(const std::string &osName);

// The build number modulo 10000 in four digits ("13078" gives "3078", "42"
// gives "0042"). Throws std::invalid_argument or std::out_of_range for a text
// that is not a decimal number.
std::string GetAgentKVOS7CompatibleBuildNumber(const std::string &build);

// Sets or clears close-on-exec on a descriptor: 0, or -1 on failure.
int SetFdCloexecFlag(int fd, bool on);

// A dotted IPv4 address as a number, first part most significant; 0 when the
// text is not one.
uint32_t ipv4ToUint32(const std::string &text);

// The template with each "{name}" replaced by lookup(name); the replacement
// is not scanned again. An unclosed "{" and a lone "}" are kept.
std::string formatPlaceholder(const std::string &text,
                              const std::function<std::string(const std::string &)> &lookup);

// Whole-file JSON. readJson: false when the file cannot be opened or does not
// parse. writeJson replaces the file; a failure is logged, not reported.
bool readJson(const std::string &path, Json::Value &value);
void writeJson(const std::string &path, const Json::Value &value);

// The device identifier file {"type": "mac", "value": identifier}: true, with
// `identifier` set to the value in upper case, when the type is "mac" and the
// upper-cased value equals `expected`; otherwise false and an error line.
bool readConfigUuid(const std::string &path, const std::string &expected, std::string &identifier);
void writeConfigUuid(const std::string &path, const std::string &identifier);
