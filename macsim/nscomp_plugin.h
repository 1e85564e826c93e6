#pragma once

#include <functional>
#include <memory>

// Follows the system's light or dark appearance for the menu-bar icon: reads
// "AppleInterfaceStyle" of the global defaults and observes the system's
// "AppleInterfaceThemeChangedNotification". On a Mac this is a small Cocoa
// object; here it reads the simulated Mac's defaults and notification centre,
// where a test flips the appearance (macsim::setInterfaceStyle).

extern const char kAppleInterfaceThemeChangedNotification[];

class SystemConfigurationDetector {
public:
    ~SystemConfigurationDetector();

    // Dark when the global domain holds "AppleInterfaceStyle" as a string
    // equal to "dark" ignoring case; light otherwise.
    bool isDarkMode() const;
    // Observes appearance changes for `tray`, reaching it through `callback`.
    void startDarkModeObserver(const void *tray, std::function<void()> callback);
    void stopDarkModeObserver();
    void darkModeChanged();

private:
    const void *m_tray = nullptr;
    std::function<void()> m_callback;
};

// The one process-wide detector (none while detection is stopped). The tray
// is told of a change through its darkModeChangeCallback().
class NSCompPlugin {
public:
    static bool isDarkMode();
    template <class Tray> static void startDarkModeDetection(Tray *tray) {
        startDetection(tray, [tray] { tray->darkModeChangeCallback(); });
    }
    static void stopDarkModeDetection();

private:
    static void startDetection(const void *tray, std::function<void()> callback);
    static std::unique_ptr<SystemConfigurationDetector> &detector();
};

namespace macsim {

// What the system does when the user picks an appearance: stores the style
// ("Dark"; nullptr removes the key, which means light) in the global defaults
// and posts the theme notification. False when the defaults cannot be written.
bool setInterfaceStyle(const char *style);

} // namespace macsim
