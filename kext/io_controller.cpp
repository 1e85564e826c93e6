/*
 * Keeps one process-wide controller for the kernel driver. It finds or loads the driver bundle,
 * opens the IOConnect to it, and owns the KextDevice and image name behind each disk, keyed by the
 * driver's device id. m_mutex serialises calls that reach the connection or device map, and the
 * loaded bundle id has its own mutex. Calls run in this order: isKextLoad() or prepareKext()
 * records the bundle id, init() opens the connection and may start two log-polling threads, then
 * devices and content calls follow. close() removes every device, stops the loggers and closes the
 * connection.
 */
#include "kext/io_controller.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "core/lib/log/logger.h"
#include "core/lib/path/path.h"
#include "lib/mac-utils/shell_quote.h"
#include "macsim/clock.h"
#include "macsim/host_root.h"

namespace {

const char *const kComponent = "running_task_backup";
const char *const kProductFolder = "/Library/Norvane/Halcyra";
const int kOpenAttempts = 7;
const auto kOpenRetryWait = std::chrono::seconds(1);
const auto kLoggerWait = std::chrono::milliseconds(200);
// A read answer smaller than this would cross inline, and the driver reads
// answers only from a memory descriptor.
const uint64_t kReadAnswerMinimum = 8192;
const int kWriteProtectMaxNode = 100;

// A task never started, an invalid future, counts as finished, as does one whose result is ready
// now; the zero wait never blocks.
bool finished(const std::future<void> &task) {
    return !task.valid() || task.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// The bundle path in normal form when it lies below the product folder,
// otherwise empty.
std::string productPath(const std::string &path) {
    try {
        const std::string folder = vanenvk::Path::normalize(macsim::hostPath(kProductFolder)).str();
        const std::string normal = vanenvk::Path::normalize(path).str();
        // Both paths are compared after normalising. With folder /a/b, /a/b/k.kext passes; /a/b
        // itself fails the length test, and /a/bc/k fails because the byte after the folder is
        // 'c', not '/'. A path that normalize rejects with invalid_argument also yields empty.
        if (normal.size() > folder.size() + 1 && normal.compare(0, folder.size(), folder) == 0 &&
            normal[folder.size()] == '/') {
            return normal;
        }
    } catch (const std::invalid_argument &) {
    }
    return "";
}

} // namespace

IOController *IOController::getInstance() {
    // A function-local static: built on the first call and destroyed at exit, when the destructor
    // closes it if it is still running.
    static IOController instance;
    return &instance;
}

IOController::IOController() = default;

IOController::~IOController() {
    if (m_running) {
        close();
    }
}

bool IOController::isKextLoad(const std::string &bundleId) {
    return isKextLoadLocked(bundleId);
}

bool IOController::isKextLoadLocked(const std::string &bundleId) {
    const std::string command = "kextstat";
    const ExecuteResult result = m_executor.executeCmd(command, 1, 0, true, false);
    if (result.exitCode != 0) {
        VANE_LOG(ERROR, kComponent, "'%s' failed with %d", command.c_str(), result.exitCode);
        return false;
    }
    // The bundle id is searched for followed by " (" so that kBundleV1, which is a prefix of
    // kBundleV2, does not match a line for the v2 bundle.
    if (result.output.find(bundleId + " (") == std::string::npos) {
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(m_loadedKextMutex);
        // Recording the match is what makes later init() and addDevice() use this bundle.
        m_loadedKext = bundleId;
    }
    VANE_LOG(INFO, kComponent, "kext '%s' match and already load", bundleId.c_str());
    return true;
}

int IOController::prepareKext(const std::string &bundleId, const std::string &kextPath) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A bundle already loaded is kept as is. kextload runs only when kextstat does not list it,
    // and success is judged by running kextstat again afterwards.
    if (isKextLoadLocked(bundleId)) {
        return 0;
    }
    VANE_LOG(INFO, kComponent, "try load kext....");
    // Only a bundle of the product is ever loaded, and its path reaches
    // kextload as one argument whatever it holds.
    const std::string bundle = productPath(kextPath);
    if (bundle.empty()) {
        VANE_LOG(ERROR, kComponent, "kext path '%s' is not inside the product folder",
                 kextPath.c_str());
        return -1;
    }
    const std::string command = "kextload " + shell::quote(bundle);
    const ExecuteResult result = m_executor.executeCmd(command, 1, 0, true, false);
    if (result.exitCode != 0) {
        VANE_LOG(ERROR, kComponent, "'%s' failed with %d", command.c_str(), result.exitCode);
        return -1;
    }
    VANE_LOG(INFO, kComponent, "after load kext success, check loaded version again..");
    return isKextLoadLocked(bundleId) ? 0 : -1;
}

std::string IOController::getLoadedKext() {
    std::lock_guard<std::mutex> lock(m_loadedKextMutex);
    return m_loadedKext;
}

int IOController::init(const std::string &logDir, bool startLoggers) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_running) {
        VANE_LOG(INFO, kComponent, "iocontroller is already init");
        return 0;
    }
    // open() returns 0, -1 or kExclusive. -1 ends at once; kExclusive is retried after a
    // one-second wait, up to kOpenAttempts tries in all, so six waits of one second each before
    // giving up with kExclusive.
    for (int attempt = 1;; ++attempt) {
        const int result = m_connection.open(m_loadedKext);
        if (result == 0) {
            break;
        }
        if (result == -1) {
            VANE_LOG(ERROR, kComponent, "Cannot init IOConnect");
            return -1;
        }
        if (attempt == kOpenAttempts) {
            return IOConnect::kExclusive;
        }
        VANE_LOG(WARNING, kComponent, "ioconnect failed with %d, retrying", result);
        macsim::sleepFor(kOpenRetryWait);
    }
    m_startLoggers = startLoggers;
    m_running = true;
    if (startLoggers) {
        // The abort flags are cleared first because a previous close left them set. Both threads
        // poll through m_connection, which stays open until closeLocked has joined them.
        m_logger.setAbort(false);
        m_requestLogger.setAbort(false);
        m_logger.setLogPath(logDir + "/log/kernel_logger.txt");
        m_requestLogger.setLogPath(logDir + "/log/kernel_request_logger.txt");
        m_loggerTask = std::async(std::launch::async, [this] { m_logger.run(&m_connection); });
        m_requestLoggerTask =
            std::async(std::launch::async, [this] { m_requestLogger.run(&m_connection); });
    }
    VANE_LOG(INFO, kComponent, "IOController init done");
    return 0;
}

int IOController::close() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return closeLocked();
}

int IOController::closeLocked() {
    if (!m_running) {
        VANE_LOG(INFO, kComponent, "iocontroller already close");
        return 0;
    }
    // Devices the driver still has are removed from it first; devices already removed through
    // removeDevice() are only deinitialised.
    for (auto &entry : m_devices) {
        if (!entry.second->isRemove()) {
            m_connection.removeDevice(entry.first);
        }
        entry.second->deinitialize();
    }
    m_devices.clear();
    m_imageNames.clear();
    // m_running drops before the connection closes, so a failed close still leaves the controller
    // marked closed while returning -1.
    m_running = false;
    // The loggers are stopped and joined before the connection closes because they call the log
    // selectors on it.
    if (m_startLoggers) {
        VANE_LOG(INFO, kComponent, "close logger thread");
        m_logger.setAbort(true);
        m_requestLogger.setAbort(true);
        while (!finished(m_loggerTask)) {
            VANE_LOG(INFO, kComponent, "kernel log not end yet, wait...");
            macsim::sleepFor(kLoggerWait);
        }
        while (!finished(m_requestLoggerTask)) {
            VANE_LOG(INFO, kComponent, "kernel request log not end yet, wait...");
            macsim::sleepFor(kLoggerWait);
        }
        // get() after the wait collects each task's result, rethrowing anything its thread threw.
        if (m_loggerTask.valid()) {
            m_loggerTask.get();
        }
        if (m_requestLoggerTask.valid()) {
            m_requestLoggerTask.get();
        }
    }
    VANE_LOG(INFO, kComponent, "close kext");
    if (m_connection.close() != 0) {
        return -1;
    }
    VANE_LOG(INFO, kComponent, "IOController close done");
    return 0;
}

bool IOController::isRunning() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_running;
}

KextDevice *IOController::addDevice(const std::string &imageName, uint64_t size,
                                    const std::string &folder, bool resume, bool writeProtect) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The older driver's registration has no write-protect field, so write protection is refused
    // before anything is set up.
    if (m_loadedKext == IOConnect::kBundleV1 && writeProtect) {
        VANE_LOG(ERROR, kComponent, "write_protection not support..");
        return nullptr;
    }
    auto device = std::make_unique<KextDevice>();
    // The folder is the Mac's (on the cache volume); its files live below the
    // root the Mac stands in.
    const std::string hostFolder = macsim::hostPath(folder);
    // A resumed device reopens its caches through initializeCbt; a new one starts them with
    // initialize. On failure the half-built device is deinitialised and dropped.
    if (resume ? device->initializeCbt(hostFolder, size) != 0
               : device->initialize(hostFolder, size) != 0) {
        if (resume) {
            VANE_LOG(ERROR, kComponent, "device init resume cache version failed");
        } else {
            VANE_LOG(ERROR, kComponent, "device init cache version failed");
        }
        device->deinitialize();
        return nullptr;
    }
    // Only the driver calls: the disk's partitions are probed by the storage
    // stack while the caller waits for its name outside this lock, since the
    // probe's reads need pops to go on.
    if (m_connection.addDevice(device.get(), m_loadedKext, writeProtect) != 0) {
        VANE_LOG(ERROR, kComponent, "add device failed");
        device->deinitialize();
        return nullptr;
    }
    // The id is the driver's, stored into the device by IOConnect::addDevice. From here the map
    // owns the device, and the returned pointer stays valid until its entry is erased or the map
    // is cleared.
    const int id = device->getDeviceId();
    m_imageNames[id] = imageName;
    KextDevice *added = device.get();
    m_devices[id] = std::move(device);
    return added;
}

KextDevice *IOController::addDevice(const std::string &imageName, uint64_t size,
                                    bool writeProtect) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_loadedKext == IOConnect::kBundleV1 && writeProtect) {
        VANE_LOG(ERROR, kComponent, "write_protection not support..");
        return nullptr;
    }
    auto device = std::make_unique<KextDevice>();
    // This overload gives the device no folder, only its size.
    if (device->initialize(size) != 0) {
        VANE_LOG(ERROR, kComponent, "device init failed");
        device->deinitialize();
        return nullptr;
    }
    if (m_connection.addDevice(device.get(), m_loadedKext, writeProtect) != 0) {
        VANE_LOG(ERROR, kComponent, "add device failed");
        device->deinitialize();
        return nullptr;
    }
    const int id = device->getDeviceId();
    // A write-protected device gets a driver cache limit of kWriteProtectMaxNode nodes; if that
    // fails, the driver's disk is removed again.
    if (writeProtect && m_connection.setMaxNode(id, kWriteProtectMaxNode) != 0) {
        VANE_LOG(ERROR, kComponent, "setMaxNode failed");
        // The driver's disk is not left behind without its record.
        m_connection.removeDevice(id);
        device->deinitialize();
        return nullptr;
    }
    m_imageNames[id] = imageName;
    KextDevice *added = device.get();
    m_devices[id] = std::move(device);
    return added;
}

KextDevice *IOController::trackedLocked(int id) {
    auto found = m_devices.find(id);
    return found == m_devices.end() ? nullptr : found->second.get();
}

int IOController::removeDevice(int id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The driver removal comes first; only on success is the tracked device marked removed. It
    // stays in the map so its size can still be asked for, read answers to it are skipped, and
    // close does not remove it again.
    if (m_connection.removeDevice(id) != 0) {
        VANE_LOG(ERROR, kComponent, "remove device failed");
        return -1;
    }
    if (KextDevice *device = trackedLocked(id)) {
        device->setRemove(true);
    }
    return 0;
}

int IOController::flushDeviceCache(int id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_devices.find(id);
    if (found == m_devices.end()) {
        return 0;
    }
    // The device is forgotten even when deinitialize fails; an unknown id is not an error.
    const int result = found->second->deinitialize();
    m_devices.erase(found);
    return result != 0 ? -1 : 0;
}

int IOController::listDevices(std::vector<DeviceInfoStruct> &devices) {
    if (m_connection.listDevices(devices) != 0) {
        VANE_LOG(ERROR, kComponent, "list device failed");
        return -1;
    }
    for (const DeviceInfoStruct &info : devices) {
        // Names are bounded by strnlen so a full name field with no zero byte still prints.
        VANE_LOG(INFO, kComponent, "device id '%d', size '%llu', name '%s'",
                 static_cast<int>(info.id), static_cast<unsigned long long>(info.size),
                 std::string(info.name, strnlen(info.name, sizeof info.name)).c_str());
    }
    return 0;
}

void IOController::cacheStatDump(int id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (KextDevice *device = trackedLocked(id))
        device->cacheStatDump();
}

bool IOController::isTrackedDevice(int id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return trackedLocked(id) != nullptr;
}

int IOController::getImageSize(int id, uint64_t &size) {
    std::lock_guard<std::mutex> lock(m_mutex);
    KextDevice *device = trackedLocked(id);
    if (device == nullptr) {
        VANE_LOG(ERROR, kComponent, "device id not in image size map");
        return -1;
    }
    size = device->getSize();
    return 0;
}

int IOController::getImageName(int id, std::string &name) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_imageNames.find(id);
    if (found == m_imageNames.end()) {
        VANE_LOG(ERROR, kComponent, "device id not in image name map");
        return -1;
    }
    name = found->second;
    return 0;
}

int IOController::popRequests(char **batch, uint64_t *length) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connection.popRequests(batch, length);
}

int IOController::setReadResponse(int id, char *buffer, uint64_t length) {
    std::lock_guard<std::mutex> lock(m_mutex);
    KextDevice *device = trackedLocked(id);
    if (device == nullptr) {
        VANE_LOG(ERROR, kComponent, "Cannot read content, device not found");
        return -1;
    }
    // A device already gone from the driver gets no answer; the call is counted as a success.
    if (device->isRemove()) {
        VANE_LOG(WARNING, kComponent,
                 "device is already remove, skip set read response length %llu to device %d",
                 static_cast<unsigned long long>(length), id);
        return 0;
    }
    // A 512-byte answer, for example, is copied into a zeroed 8192-byte block and sent as 8192
    // bytes, the first 512 being the data. Answers of 8192 bytes or more go from the caller's
    // buffer as they are.
    if (length >= kReadAnswerMinimum) {
        return m_connection.setReadResponse(buffer, length);
    }
    char *copy = static_cast<char *>(std::calloc(1, kReadAnswerMinimum));
    if (copy == nullptr) {
        VANE_LOG(ERROR, kComponent, "FunctionIndexSetReadResponse failed");
        return -1;
    }
    std::memcpy(copy, buffer, length);
    const int result = m_connection.setReadResponse(copy, kReadAnswerMinimum);
    // The copy is freed whatever the driver answered.
    std::free(copy);
    return result;
}

int IOController::setUsedBitmap(int id, uint64_t value, BitmapInfo &info) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connection.setUsedBitmap(id, value, info);
}

int IOController::setDeviceDummy(int id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connection.setDeviceDummy(id);
}

int IOController::setAllZeroSkip(int id, bool flag) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connection.setAllZeroSkip(id, flag);
}

int IOController::getBlocking(bool &blocking) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connection.getBlocking(blocking);
}

int IOController::getWriteBlocking(bool &blocking) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connection.getWriteBlocking(blocking);
}

// The driver's set selectors only toggle, so the current flag is read first and toggled only when
// it differs. setBlocking(true) on a driver already blocking sends nothing and returns 0.
int IOController::setFlagLocked(bool wanted, bool write) {
    bool current = false;
    const int read =
        write ? m_connection.getWriteBlocking(current) : m_connection.getBlocking(current);
    if (read != 0) {
        return -1;
    }
    if (current == wanted) {
        return 0;
    }
    return write ? m_connection.setWriteBlocking() : m_connection.setBlocking();
}

int IOController::setBlocking(bool blocking) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return setFlagLocked(blocking, false);
}

int IOController::setWriteBlocking(bool blocking) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return setFlagLocked(blocking, true);
}

int IOController::test() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connection.test();
}

int IOController::getVersion(std::string &version) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connection.getVersion(version);
}

int IOController::writeContent(int id, uint64_t seqId, uint64_t offset, uint64_t length,
                               const char *buffer) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The content calls look the device up and hand the work to it while holding m_mutex, so
    // content work on all devices runs one call at a time.
    KextDevice *device = trackedLocked(id);
    if (device == nullptr) {
        VANE_LOG(ERROR, kComponent, "Cannot write content, device not found");
        return -1;
    }
    return device->writeContent(seqId, offset, length, buffer);
}

int IOController::readContent(int id, uint64_t offset, uint64_t length, uint64_t minLength,
                              uint64_t &got, char *buffer) {
    std::lock_guard<std::mutex> lock(m_mutex);
    KextDevice *device = trackedLocked(id);
    if (device == nullptr) {
        VANE_LOG(ERROR, kComponent, "Cannot read content, device not found");
        return -1;
    }
    return device->readContent(offset, length, minLength, got, buffer);
}

int IOController::updateContent(int id, uint64_t seqId, uint64_t offset, uint64_t length,
                                const char *buffer) {
    std::lock_guard<std::mutex> lock(m_mutex);
    KextDevice *device = trackedLocked(id);
    if (device == nullptr) {
        VANE_LOG(ERROR, kComponent, "Cannot read content, device not found");
        return -1;
    }
    return device->updateContent(seqId, offset, length, buffer);
}

int IOController::initializeCache(int id, uint64_t size,
                                  const std::vector<KextDevice::Extent> &extents) {
    std::lock_guard<std::mutex> lock(m_mutex);
    KextDevice *device = trackedLocked(id);
    if (device == nullptr) {
        VANE_LOG(ERROR, kComponent, "Cannot initializeCache, device not found");
        return -1;
    }
    return device->initializeCache(size, extents);
}

int IOController::checkCache(int id) {
    KextDevice *device = trackedLocked(id);
    if (device == nullptr) {
        VANE_LOG(ERROR, kComponent, "Cannot read content, device not found");
        return -1;
    }
    return device->checkCache();
}

void IOController::writeImage(int id, uint64_t offset, uint64_t length, const char *buffer) {
    KextDevice *device = trackedLocked(id);
    if (device == nullptr) {
        VANE_LOG(ERROR, kComponent, "Cannot write content, device not found");
        return;
    }
    device->writeImage(offset, length, buffer);
}

void IOController::readImage(int id, uint64_t offset, uint64_t length, char *buffer) {
    KextDevice *device = trackedLocked(id);
    if (device == nullptr) {
        VANE_LOG(ERROR, kComponent, "Cannot read content, device not found");
        return;
    }
    device->readImage(offset, length, buffer);
}

std::string IOController::dump() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string text;
    for (const auto &entry : m_devices) {
        // Sizes print in whole MiB, rounded down: 1610612736 bytes prints as 1536M.
        text += std::to_string(entry.first) + ", " +
                std::to_string(entry.second->getSize() / (1024 * 1024)) + "M, " +
                entry.second->getMediaName() + "\n";
    }
    return text;
}

// Opens the connection without loggers, removes every device the driver lists that the controller
// does not track, then closes. The first failed removal stops the sweep and returns with the
// connection still open. If the controller was already running, init returns 0 at once and the
// final close still shuts it down along with its devices.
int removeUntrackDevice(IOController &controller, const std::string &logDir) {
    if (controller.init(logDir, false) != 0) {
        VANE_LOG(ERROR, kComponent, "error while init kext");
        return -1;
    }
    std::vector<DeviceInfoStruct> devices;
    if (controller.listDevices(devices) != 0) {
        VANE_LOG(ERROR, kComponent, "list device failed");
        return -1;
    }
    for (const DeviceInfoStruct &info : devices) {
        const int id = static_cast<int>(info.id);
        if (controller.isTrackedDevice(id)) {
            continue;
        }
        VANE_LOG(INFO, kComponent, "device id '%d' not track, remove it", id);
        if (controller.removeDevice(id) != 0) {
            VANE_LOG(ERROR, kComponent, "remove device id '%d' failed", id);
            return -1;
        }
    }
    if (controller.close() != 0) {
        VANE_LOG(ERROR, kComponent, "error while dereg kext");
        return -1;
    }
    return 0;
}

int removeUntrackDevice(const std::string &logDir) {
    // Sweeps with the process-wide instance.
    return removeUntrackDevice(*IOController::getInstance(), logDir);
}
