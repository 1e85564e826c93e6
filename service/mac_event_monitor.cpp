/*
 * Watches macOS session and power events on a thread of its own and keeps them as flags that
 * backup code polls. initialize starts portInitialize, which routes several loginwindow and
 * session notifications to one Mach port and system power messages to a power port, both served by
 * that thread's run loop; the callbacks set the flags under _mutex. The check methods read and
 * clear a flag, so each event is reported once. deinitialize releases the ports, stops the loop,
 * clears the flags and joins the thread.
 */
#include "service/mac_event_monitor.h"

#include "core/lib/log/logger.h"
#include "macsim/clock.h"
#include "macsim/notify.h"
#include "service/session_commands.h"

#include <chrono>
#include <cstring>
#include <mutex>

// Log lines of this unit carry the source name "event-monitor".
#undef VANE_LOG_SOURCE
#define VANE_LOG_SOURCE "event-monitor"

namespace {

const char kComponent[] = "default_component";
const char kLogoutNoReturn[] = "com.apple.system.loginwindow.logoutNoReturn";
const char kScreenIsLocked[] = "com.apple.sessionagent.screenIsLocked";
const char kShutdownInitiated[] = "com.apple.system.loginwindow.shutdownInitiated";
const char kRestartInitiated[] = "com.apple.system.loginwindow.restartinitiated";
const char kLogoutCancelled[] = "com.apple.system.loginwindow.logoutcancelled";
const char kBatteryPower[] = "Battery Power";
constexpr std::chrono::milliseconds kStartPoll(300);
// A log-off becomes a trigger only once it is this old, so that a shutdown
// or restart behind it can end the daemon first.
constexpr std::chrono::seconds kLogoffDelay(15);

// shutdownState moves to INITIATED on a shutdown or restart request, back to NONE on a cancel, and
// to NO_RETURN only when the point of no return follows a request that was not cancelled.
enum ShutdownState { SHUTDOWN_NONE = 1, SHUTDOWN_INITIATED = 2, SHUTDOWN_NO_RETURN = 4 };

// Shared by the callbacks (monitor thread) and the checks (other threads).
std::mutex _mutex;
bool has_logoff_event = false;
std::chrono::steady_clock::time_point logoff_time;
bool has_lock_screen_event = false;
bool is_sleep_duration = false;
bool is_shutdown_event = false;
int shutdownState = SHUTDOWN_NONE;
io_connect_t root_port = 0;
// Tokens of the notification registrations; 0 means not registered. The log-out point of no return
// is registered twice, so each posting arrives once for this token and once for
// lwNotify.pointofnoreturn.
int LWLogoutPointOfNoReturnNotificationToken = 0;
int LWLScreenIsLockedNotificationToken = 0;
struct {
    int shutdown = 0;
    int restart = 0;
    int cancel = 0;
    int pointofnoreturn = 0;
} lwNotify;

void notificationHandler(CFMachPortRef, void *msg, CFIndex, void *) {
    // All registrations share one port, so the message id is the token that tells which
    // notification arrived.
    const int token = static_cast<const mach_msg_header_t *>(msg)->msgh_id;
    std::lock_guard<std::mutex> lock(_mutex);
    if (token == LWLScreenIsLockedNotificationToken) {
        has_lock_screen_event = true;
    }
    // Only the first log-off is timed; later ones before checkLogoutEvent consumes it keep the
    // earlier time.
    if (token == LWLogoutPointOfNoReturnNotificationToken && !has_logoff_event) {
        has_logoff_event = true;
        logoff_time = macsim::steadyNow();
    }
    if (token == lwNotify.shutdown) {
        VANE_LOG(INFO, kComponent, "lwNotify.shutdown");
        is_shutdown_event = true;
        shutdownState = SHUTDOWN_INITIATED;
    } else if (token == lwNotify.restart) {
        VANE_LOG(INFO, kComponent, "lwNotify.restart");
        is_shutdown_event = true;
        shutdownState = SHUTDOWN_INITIATED;
    } else if (token == lwNotify.cancel) {
        VANE_LOG(INFO, kComponent, "lwNotify.cancel");
        is_shutdown_event = false;
        shutdownState = SHUTDOWN_NONE;
    } else if (token == lwNotify.pointofnoreturn && is_shutdown_event) {
        VANE_LOG(INFO, kComponent, "lwNotify.pointofnoreturn");
        shutdownState = SHUTDOWN_NO_RETURN;
    }
}

void powerCallback(void *, io_service_t, uint32_t messageType, void *messageArgument) {
    std::lock_guard<std::mutex> lock(_mutex);
    const intptr_t notification = reinterpret_cast<intptr_t>(messageArgument);
    switch (messageType) {
    case kIOMessageCanSystemSleep:
        VANE_LOG(INFO, kComponent, "kIOMessageCanSystemSleep");
        // Sleep queries and sleep notices are answered with IOAllowPowerChange; without that
        // answer the system waits on the daemon before sleeping.
        IOAllowPowerChange(root_port, notification);
        break;
    case kIOMessageSystemWillSleep:
        VANE_LOG(INFO, kComponent, "kIOMessageSystemWillSleep");
        IOAllowPowerChange(root_port, notification);
        is_sleep_duration = true;
        break;
    case kIOMessageSystemHasPoweredOn:
        VANE_LOG(INFO, kComponent, "kIOMessageSystemHasPoweredOn");
        is_sleep_duration = false;
        // Waking clears a screen lock noted before or during sleep, so it is never reported as a
        // screen-lock event.
        has_lock_screen_event = false;
        // A schedule may have passed while the Mac slept.
        checkMissSchedule();
        break;
    case kIOMessageCanSystemPowerOff:
        VANE_LOG(INFO, kComponent, "kIOMessageCanSystemPowerOff");
        break;
    case kIOMessageSystemWillRestart:
        VANE_LOG(INFO, kComponent, "kIOMessageSystemWillRestart");
        break;
    case kIOMessageSystemWillPowerOff:
    case kIOMessageSystemWillNotPowerOff:
    case kIOMessageSystemWillNotSleep:
    case kIOMessageSystemWillPowerOn:
        break;
    default:
        VANE_LOG(INFO, kComponent, "PowerChanged unknown message %X\n", messageType);
        break;
    }
}

// May a backup run while the Mac goes to sleep or sleeps? Under _mutex.
bool sleepRule() {
    return !is_sleep_duration;
}

} // namespace

MacEventMonitor *MacEventMonitor::getInstance() {
    static MacEventMonitor instance;
    return &instance;
}

// Holds _mutex while polling every 300 ms until the thread reports running or failed; m_failed is
// cleared first so an earlier failure does not end the wait at once. A call while already running
// returns at once.
void MacEventMonitor::initialize() {
    std::lock_guard<std::mutex> lock(_mutex);
    m_failed = false;
    if (m_running) {
        return;
    }
    // A thread that failed before has ended; it is joined before a new start.
    if (m_thread.joinable()) {
        m_thread.join();
    }
    m_thread = std::thread(&MacEventMonitor::portInitialize, this);
    while (!m_running && !m_failed) {
        macsim::sleepFor(kStartPoll);
    }
}

void MacEventMonitor::portInitialize() {
    m_runLoop = CFRunLoopGetCurrent();
    mach_port_t port = MACH_PORT_NULL;
    // The first registration creates the port; NOTIFY_REUSE sends the others to that same port.
    notify_register_mach_port(kLogoutNoReturn, &port, 0, &LWLogoutPointOfNoReturnNotificationToken);
    notify_register_mach_port(kScreenIsLocked, &port, NOTIFY_REUSE,
                              &LWLScreenIsLockedNotificationToken);
    notify_register_mach_port(kShutdownInitiated, &port, NOTIFY_REUSE, &lwNotify.shutdown);
    notify_register_mach_port(kRestartInitiated, &port, NOTIFY_REUSE, &lwNotify.restart);
    notify_register_mach_port(kLogoutCancelled, &port, NOTIFY_REUSE, &lwNotify.cancel);
    notify_register_mach_port(kLogoutNoReturn, &port, NOTIFY_REUSE, &lwNotify.pointofnoreturn);

    CFMachPortContext context{};
    m_machPort = CFMachPortCreateWithPort(nullptr, port, notificationHandler, &context, nullptr);
    if (m_machPort == nullptr) {
        VANE_LOG(ERROR, kComponent, "create mach port fail");
        failStart();
        return;
    }
    m_notificationSource = CFMachPortCreateRunLoopSource(nullptr, m_machPort, 0);
    if (m_notificationSource == nullptr) {
        VANE_LOG(ERROR, kComponent, "create runloop source fail");
        failStart();
        return;
    }
    CFRunLoopAddSource(m_runLoop, m_notificationSource, kCFRunLoopDefaultMode);
    // initialize() holds the lock until this thread runs or fails; the
    // callbacks that read root_port run only once the run loop does.
    root_port = IORegisterForSystemPower(nullptr, &m_powerPort, powerCallback, &m_powerNotifier);
    if (root_port == 0) {
        VANE_LOG(ERROR, kComponent, "IORegisterForSystemPower failed");
        failStart();
        return;
    }
    CFRunLoopAddSource(m_runLoop, IONotificationPortGetRunLoopSource(m_powerPort),
                       kCFRunLoopDefaultMode);
    // Set only once both sources are on the loop; CFRunLoopRun then blocks until deinitialize
    // stops the loop.
    m_running = true;
    VANE_LOG(INFO, kComponent, "monitor runloop start");
    CFRunLoopRun();
    VANE_LOG(INFO, kComponent, "monitor runloop stop");
}

void MacEventMonitor::failStart() {
    // m_runLoop is still set here, so releasePorts can take the sources off the loop before it is
    // cleared; m_failed ends initialize's wait.
    releasePorts();
    // The thread's run loop goes with the thread.
    m_runLoop = nullptr;
    m_failed = true;
}

void MacEventMonitor::releasePorts() {
    if (m_runLoop != nullptr && m_notificationSource != nullptr) {
        CFRunLoopRemoveSource(m_runLoop, m_notificationSource, kCFRunLoopDefaultMode);
    }
    if (m_runLoop != nullptr && m_powerPort != nullptr) {
        CFRunLoopRemoveSource(m_runLoop, IONotificationPortGetRunLoopSource(m_powerPort),
                              kCFRunLoopDefaultMode);
    }
    CFRelease(m_notificationSource);
    m_notificationSource = nullptr;
    CFRelease(m_machPort);
    m_machPort = nullptr;
    // Power deregistration comes before the root port is closed and its notification port
    // destroyed.
    if (m_powerNotifier != 0) {
        IODeregisterForSystemPower(&m_powerNotifier);
    }
    if (root_port != 0) {
        IOServiceClose(root_port);
        root_port = 0;
    }
    if (m_powerPort != nullptr) {
        IONotificationPortDestroy(m_powerPort);
        m_powerPort = nullptr;
    }
    for (int *token :
         {&LWLScreenIsLockedNotificationToken, &LWLogoutPointOfNoReturnNotificationToken,
          &lwNotify.shutdown, &lwNotify.restart, &lwNotify.cancel, &lwNotify.pointofnoreturn}) {
        if (*token != 0) {
            notify_cancel(*token);
            *token = 0;
        }
    }
}

void MacEventMonitor::deinitialize() {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        // The loop is kept set until releasePorts has taken the sources off it, and is stopped
        // afterwards; CFRunLoopStop may be called from a thread other than the loop's.
        if (m_runLoop != nullptr) {
            CFRunLoopRef loop = m_runLoop;
            releasePorts();
            CFRunLoopStop(loop);
            m_runLoop = nullptr;
        }
    }
    {
        // Cleared so that a later initialize starts with no pending event.
        std::lock_guard<std::mutex> lock(_mutex);
        has_lock_screen_event = false;
        has_logoff_event = false;
        is_sleep_duration = false;
        is_shutdown_event = false;
        shutdownState = SHUTDOWN_NONE;
    }
    // Joined outside the lock: the monitor thread may be inside a callback waiting for _mutex and
    // could not end while the lock is held here.
    if (m_thread.joinable()) {
        m_thread.join();
    }
    m_running = false;
    m_failed = false;
}

bool MacEventMonitor::checkLogoutEvent() {
    std::lock_guard<std::mutex> lock(_mutex);
    // Example: a log-off at t gives false when checked at t+10 s and true once at t+16 s, which
    // also clears it.
    if (has_logoff_event && macsim::steadyNow() - logoff_time > kLogoffDelay) {
        has_logoff_event = false;
        return true;
    }
    return false;
}

bool MacEventMonitor::checkScreenLockEvent() {
    std::lock_guard<std::mutex> lock(_mutex);
    // A lock seen while sleeping stays pending until the wake clears it.
    if (has_lock_screen_event && !is_sleep_duration) {
        has_lock_screen_event = false;
        return true;
    }
    return false;
}

bool MacEventMonitor::checkShutdownOrRestartEvent() {
    std::lock_guard<std::mutex> lock(_mutex);
    // Reported once; is_shutdown_event stays set until a cancel arrives.
    if (shutdownState == SHUTDOWN_NO_RETURN) {
        shutdownState = SHUTDOWN_NONE;
        return true;
    }
    return false;
}

bool MacEventMonitor::proceedBackup() {
    // The Mac is asked without the monitor's lock: the local socket's loop
    // takes it for every request and must not wait on the answer.
    CFTypeRef info = IOPSCopyPowerSourcesInfo();
    // Without power-source information the Mac counts as on battery, so only the sleep rule
    // decides.
    bool onBattery = true;
    if (info == nullptr) {
        VANE_LOG(ERROR, kComponent, "No power source info available");
    } else {
        char type[256] = {};
        // The type string belongs to info and is copied out before info is released; a type that
        // does not fit the buffer also counts as battery.
        const bool known = CFStringGetCString(IOPSGetProvidingPowerSourceType(info), type,
                                              sizeof type, kCFStringEncodingUTF8);
        CFRelease(info);
        onBattery = !known || std::strcmp(type, kBatteryPower) == 0;
    }
    // On external power a backup may run even during sleep; on battery only while the Mac is not
    // sleeping.
    if (!onBattery) {
        return true;
    }
    std::lock_guard<std::mutex> lock(_mutex);
    return sleepRule();
}
