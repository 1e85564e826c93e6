#pragma once

#include <string>

// The disk number (first run of decimal digits) and partition number (second
// run) of a device identifier such as "disk3s5"; the text around the digits
// does not matter ("/dev/disk3s5" and "Disk from APFS operation: disk3s5" read
// the same). A text without any digit gives disk number 0; an absent second
// run leaves the partition number as it was, so callers preset -1. A run too
// large for an int leaves its output unchanged.
void parseIdentifier(const std::string &identifier, int &diskNumber, int &partitionNumber);

// "disk" + disk number, then "s" + partition number unless it is -1.
std::string getIdentifier(int diskNumber, int partitionNumber);
// "/dev/" + getIdentifier.
std::string getDevicePath(int diskNumber, int partitionNumber);

// Whether the text is a disk identifier and nothing else:
// disk[0-9]+(s[0-9]+)*. Identifiers read from one tool's output must pass
// before another tool is given them.
bool isDiskIdentifier(const std::string &text);
