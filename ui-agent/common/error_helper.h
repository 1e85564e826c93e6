#pragma once

#include <QString>

// The sentence shown for an error code that the daemon passed on from the
// server or raised for the connection.
class ErrorHelper {
public:
    // Plain text, or HTML with one link for the codes that point to help.
    static QString fromProtocolError(int code);
};
