#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kext/io_connect.h"
#include "kext/kernel_logger.h"
#include "kext/kernel_request_logger.h"
#include "kext/kext_device.h"
#include "lib/mac-utils/executor.h"

// The daemon's one owner of the kernel extension: loads it, opens it, runs
// the log pollers, keeps the daemon's record of each virtual disk by the
// driver's id, and serves the backup's calls. One mutex serialises every
// operation and, through it, every call into the disks and their caches; the
// pollers use the connection without it.
class IOController {
public:
    static IOController *getInstance();

    IOController();
    ~IOController();
    IOController(const IOController &) = delete;
    IOController &operator=(const IOController &) = delete;

    // `kextPath` must lie inside the product folder.
    int prepareKext(const std::string &bundleId, const std::string &kextPath);
    bool isKextLoad(const std::string &bundleId);
    // Never waits for an operation under way (a start that retries a held
    // driver, a close that waits for the log pollers): the local socket asks
    // it for every "get_connection_info".
    std::string getLoadedKext();

    int init(const std::string &logDir, bool startLoggers);
    int close();
    bool isRunning();

    KextDevice *addDevice(const std::string &imageName, uint64_t size, const std::string &folder,
                          bool resume, bool writeProtect);
    KextDevice *addDevice(const std::string &imageName, uint64_t size, bool writeProtect);
    int removeDevice(int id);
    int flushDeviceCache(int id);
    int listDevices(std::vector<DeviceInfoStruct> &devices);
    bool isTrackedDevice(int id);
    int getImageSize(int id, uint64_t &size);
    int getImageName(int id, std::string &name);

    // 1 with a batch the caller frees (free()) and its buffer's length in
    // *length, 0 with none, -1.
    int popRequests(char **batch, uint64_t *length = nullptr);
    int setReadResponse(int id, char *buffer, uint64_t length);
    int setUsedBitmap(int id, uint64_t value, BitmapInfo &info);
    int setDeviceDummy(int id);
    int setAllZeroSkip(int id, bool flag);
    int getBlocking(bool &blocking);
    // Brings the driver's flag to `blocking` (read and toggle as one step).
    int setBlocking(bool blocking);
    int getWriteBlocking(bool &blocking);
    // Brings the driver's write-block flag to `blocking` (read and toggle as
    // one step), so that two callers never leave writes blocked.
    int setWriteBlocking(bool blocking);
    int test();
    int getVersion(std::string &version);

    int writeContent(int id, uint64_t seqId, uint64_t offset, uint64_t length, const char *buffer);
    int readContent(int id, uint64_t offset, uint64_t length, uint64_t minLength, uint64_t &got,
                    char *buffer);
    int updateContent(int id, uint64_t seqId, uint64_t offset, uint64_t length, const char *buffer);
    int initializeCache(int id, uint64_t size, const std::vector<KextDevice::Extent> &extents);
    int checkCache(int id);
    // Logs the disk's cache statistics, which the pipeline's workers update
    // under the controller's mutex.
    void cacheStatDump(int id);
    void writeImage(int id, uint64_t offset, uint64_t length, const char *buffer);
    void readImage(int id, uint64_t offset, uint64_t length, char *buffer);
    std::string dump();

private:
    bool isKextLoadLocked(const std::string &bundleId);
    int closeLocked();
    int setFlagLocked(bool wanted, bool write);
    KextDevice *trackedLocked(int id);

    std::atomic<bool> m_running{false};
    bool m_startLoggers = false;
    KernelLogger m_logger;
    KernelRequestLogger m_requestLogger;
    std::future<void> m_loggerTask;
    std::future<void> m_requestLoggerTask;
    IOConnect m_connection;
    std::mutex m_mutex;
    std::map<int, std::unique_ptr<KextDevice>> m_devices;
    std::map<int, std::string> m_imageNames;
    // Written under m_loadedKextMutex, which getLoadedKext takes alone.
    std::string m_loadedKext;
    std::mutex m_loadedKextMutex;
    Executor m_executor;
};

// Removes the disks the driver still holds from an earlier run of the daemon
// (every disk the controller does not track); 0 or -1.
int removeUntrackDevice(const std::string &logDir);
// The same on a given controller.
int removeUntrackDevice(IOController &controller, const std::string &logDir);
