#pragma once

#include <QMetaType>

// The daemon's status word as it sends it under "status" (a wider value is cut
// to its low 32 bits); the application looks only at bits 12 to 15.
typedef int ServiceStatus;

enum ServiceStatusCategory : int {
    kCategoryLoginNeeded = 1,
    kCategoryIdle = 2,
    kCategoryBackingUp = 3,
    kCategoryRestoring = 4,
    kCategoryPausedByWindow = 5,
    kCategoryError = 15,
};

inline int serviceStatusCategory(ServiceStatus status) {
    return (static_cast<unsigned>(status) >> 12) & 0xF;
}
