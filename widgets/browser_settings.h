#pragma once

#include <QUrl>

// Settings of the in-app browser and the help window, read whenever a page is
// fetched. The host sets them at start-up; the defaults are the product's.
class BrowserSettings {
public:
    // Scheme and host (and port, when not the scheme's own) of the maker's
    // knowledge-base service; the build's VANE_HELP_SERVICE_ADDRESS by default.
    static QUrl helpServiceAddress();
    static void setHelpServiceAddress(const QUrl &address);

    // How long a page may take before the window gives up on it (10,000 ms).
    static int replyTimeoutMs();
    static void setReplyTimeoutMs(int ms);

    // Back to the defaults (tests).
    static void reset();

    BrowserSettings() = delete;
};
