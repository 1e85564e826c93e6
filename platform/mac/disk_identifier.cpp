#include "platform/mac/disk_identifier.h"

#include <climits>

namespace {

const char kDigits[] = "0123456789";

// The run's value, or false when it does not fit an int.
bool toNumber(const std::string &digits, int &value) {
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

} // namespace

void parseIdentifier(const std::string &identifier, int &diskNumber, int &partitionNumber) {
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
