#pragma once

#include <string>

// The disk number (first run of decimal digits) and partition number (second
// run) of a device identifier such as "disk3s5". An output whose run is absent
// keeps its value, so callers preset -1.
void parseIdentifier(const std::string &identifier, int &diskNumber, int &partitionNumber);
