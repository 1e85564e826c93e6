#pragma once

#include <QString>

class PObject;

// The sentence shown for an error code that the daemon passed on from the
// server or raised for the connection.
class ErrorHelper {
public:
    // Plain text, or HTML with one link for the codes that point to help.
    static QString fromProtocolError(int code);

    // The daemon refused the request for who asked (neither root nor the
    // administrator at the console): a failure, not a lost link.
    static bool isRefused(const PObject &reply);
    // What the person whose request was refused reads.
    static QString refusedText();
};
