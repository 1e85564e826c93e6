/*
 * Converts between disk identifier text and disk and partition numbers. parseIdentifier takes up
 * to two digit runs from any text, getIdentifier and getDevicePath build the text back, and
 * isDiskIdentifier checks a whole string.
 */
#include "platform/mac/disk_identifier.h"

#include <cctype>
#include <climits>

namespace {

const char kDigits[] = "0123456789";

// The run's value, or false when it does not fit an int.
bool toNumber(const std::string &digits, int &value) {
    // Summing in long long and stopping once past INT_MAX keeps a long run from overflowing.
    long long number = 0;
    for (char c : digits) {
        number = number * 10 + (c - '0');
        if (number > INT_MAX) {
            return false;
        }
    }
    value = static_cast<int>(number);
    return true;
}

bool isDigit(char c) {
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
}

} // namespace

void parseIdentifier(const std::string &identifier, int &diskNumber, int &partitionNumber) {
    if (identifier.find_first_of(kDigits) == std::string::npos) {
        diskNumber = 0;
        return;
    }
    // The first run goes to diskNumber and the second to partitionNumber: "disk3s5" gives 3 and 5,
    // "disk12" leaves the partition as it was, and later runs are ignored.
    int *outputs[] = {&diskNumber, &partitionNumber};
    size_t pos = 0;
    for (int *output : outputs) {
        pos = identifier.find_first_of(kDigits, pos);
        if (pos == std::string::npos) {
            return;
        }
        const size_t end = identifier.find_first_not_of(kDigits, pos);
        int value = 0;
        if (toNumber(identifier.substr(pos, end - pos), value)) {
            *output = value;
        }
        if (end == std::string::npos) {
            return;
        }
        pos = end;
    }
}

std::string getIdentifier(int diskNumber, int partitionNumber) {
    std::string identifier = "disk" + std::to_string(diskNumber);
    if (partitionNumber != -1) {
        identifier += "s" + std::to_string(partitionNumber);
    }
    return identifier;
}

std::string getDevicePath(int diskNumber, int partitionNumber) {
    return "/dev/" + getIdentifier(diskNumber, partitionNumber);
}

// "disk3s" fails because an 's' needs digits after it, and "disk" fails for lack of a first run.
bool isDiskIdentifier(const std::string &text) {
    if (text.compare(0, 4, "disk") != 0) {
        return false;
    }
    size_t pos = 4;
    // disk[0-9]+ then any number of s[0-9]+.
    for (bool first = true;; first = false) {
        if (!first) {
            if (pos == text.size()) {
                return true;
            }
            if (text[pos] != 's') {
                return false;
            }
            ++pos;
        }
        const size_t start = pos;
        while (pos < text.size() && isDigit(text[pos])) {
            ++pos;
        }
        if (pos == start) {
            return false;
        }
    }
}
