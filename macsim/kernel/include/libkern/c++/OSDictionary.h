#pragma once

#include <libkern/c++/OSObject.h>

// Property dictionaries travel through the interfaces only as null here: the
// simulated platform keeps an object's properties in the object itself.
class OSDictionary : public OSObject {
protected:
    OSDictionary() = default;
};
