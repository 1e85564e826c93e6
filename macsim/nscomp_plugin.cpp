/*
 * Reads the appearance from the global defaults domain and routes appearance-change notifications
 * to one tray callback. NSCompPlugin holds at most one SystemConfigurationDetector in a static
 * unique_ptr. Starting detection builds a fresh detector that registers with the distributed
 * centre, and resetting the pointer runs the destructor, which deregisters it. setInterfaceStyle
 * writes the defaults first and posts only after the write succeeds, so an observer that calls
 * isDarkMode reads the new value.
 */
#include "macsim/nscomp_plugin.h"

#include "macsim/ns_distributed_notification_center.h"
#include "macsim/ns_user_defaults.h"

#include <cctype>

const char kAppleInterfaceThemeChangedNotification[] = "AppleInterfaceThemeChangedNotification";

namespace {

constexpr char kInterfaceStyleKey[] = "AppleInterfaceStyle";

// Compares ASCII case-insensitively and requires both strings to end together. "Dark" and "DARK"
// match "dark", but "Darker" and "dar" do not.
bool equalsIgnoringCase(const std::string &a, const char *b) {
    size_t i = 0;
    for (; i < a.size() && b[i] != '\0'; ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return i == a.size() && b[i] == '\0';
}

} // namespace

SystemConfigurationDetector::~SystemConfigurationDetector() {
    stopDarkModeObserver();
}

// Reads the defaults file on every call; nothing is cached.
bool SystemConfigurationDetector::isDarkMode() const {
    const Json::Value domain =
        NSUserDefaults::standardUserDefaults().persistentDomainForName(NSGlobalDomain);
    if (!domain.isObject()) {
        return false;
    }
    const Json::Value &style = domain[kInterfaceStyleKey];
    return style.isString() && equalsIgnoringCase(style.asString(), "dark");
}

void SystemConfigurationDetector::startDarkModeObserver(const void *tray,
                                                        std::function<void()> callback) {
    // Drops any earlier registration, so this object is registered for the notification once.
    stopDarkModeObserver();
    m_tray = tray;
    m_callback = std::move(callback);
    // The observer key is this, so removeObserver with the same pointer finds the registration.
    // The lambda captures this, so the detector must deregister before it is destroyed, which its
    // destructor does.
    NSDistributedNotificationCenter::defaultCenter().addObserver(
        this, [this] { darkModeChanged(); }, kAppleInterfaceThemeChangedNotification);
}

void SystemConfigurationDetector::stopDarkModeObserver() {
    NSDistributedNotificationCenter::defaultCenter().removeObserver(
        this, kAppleInterfaceThemeChangedNotification);
    m_tray = nullptr;
    m_callback = nullptr;
}

void SystemConfigurationDetector::darkModeChanged() {
    // After a stop, the tray and callback are cleared, so a late delivery does nothing.
    if (m_tray != nullptr && m_callback) {
        m_callback();
    }
}

std::unique_ptr<SystemConfigurationDetector> &NSCompPlugin::detector() {
    static std::unique_ptr<SystemConfigurationDetector> instance;
    return instance;
}

bool NSCompPlugin::isDarkMode() {
    // With detection stopped there is no detector, and the answer is light even if the defaults
    // say dark.
    return detector() != nullptr && detector()->isDarkMode();
}

void NSCompPlugin::startDetection(const void *tray, std::function<void()> callback) {
    // A second start replaces the first detector instead of leaving it observing.
    detector() = std::make_unique<SystemConfigurationDetector>();
    detector()->startDarkModeObserver(tray, std::move(callback));
}

void NSCompPlugin::stopDarkModeDetection() {
    // Destroying the detector runs its destructor, which removes its observer.
    detector().reset();
}

namespace macsim {

bool setInterfaceStyle(const char *style) {
    NSUserDefaults &defaults = NSUserDefaults::standardUserDefaults();
    Json::Value domain = defaults.persistentDomainForName(NSGlobalDomain);
    if (!domain.isObject()) {
        // A missing file, or one that does not parse as an object, starts from an empty object, so
        // keys in such a file are not kept.
        domain = Json::Value(Json::objectValue);
    }
    if (style != nullptr) {
        domain[kInterfaceStyleKey] = style;
    } else {
        domain.removeMember(kInterfaceStyleKey);
    }
    if (!defaults.setPersistentDomain(domain, NSGlobalDomain)) {
        return false;
    }
    NSDistributedNotificationCenter::defaultCenter().postNotificationName(
        kAppleInterfaceThemeChangedNotification);
    return true;
}

} // namespace macsim
