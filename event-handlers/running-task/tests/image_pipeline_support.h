/*
 * Test helpers for the image pipeline's stages, run against the kernel extension in the test
 * process. KextDiskTest loads the extension, opens the bridge and adds disks with local caches.
 * answers() reads back from the call journal the read answers handed to the kernel. BatchBuilder
 * lays out raw request batches as a pop returns them. Feeder, as the first stage, and Sink, as the
 * last, surround the worker under test in a PipelineManager. FakeOwner takes the status, the error
 * reason and the progress the stages report.
 */
#pragma once

// The image pipeline's stages against the kernel extension loaded into the
// kernel stand-in of the test process, served by the process-wide bridge, with
// a stand-in for the controller that owns the image.

#include "backup_buffer/stream_helper.h"
#include "event-handlers/running-task/image_pipeline_owner.h"
#include "event-handlers/running-task/rw_request.h"
#include "kext/io_controller.h"
#include "kext/tests/kext_fixture.h"
#include "lib/protocol/pobject.h"
#include "macsim/host_root.h"
#include "pipeline/std/pipeline_manager.h"
#include "pipeline/std/pipeline_worker.h"
#include "system-db/system-db-data.h"
#include "testing/support/fake_tools.h"
#include "testing/support/temp_dir.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace pipelinetest {

using kexttest::KiB;
using kexttest::MiB;

class FakeOwner : public ImagePipelineOwner {
public:
    // The owner frees whatever stream was last given to setStream.
    ~FakeOwner() override { delete stream.load(); }
    // Once PIPELINE_STATUS_ERROR is set, later statuses are ignored. statusSets still counts every
    // call, ignored ones included.
    void setPipelineStatus(int status) override {
        std::lock_guard<std::mutex> lock(mutex);
        if (pipelineStatus != PIPELINE_STATUS_ERROR) {
            pipelineStatus = status;
        }
        ++statusSets;
    }
    int getPipelineStatus() override {
        std::lock_guard<std::mutex> lock(mutex);
        return pipelineStatus;
    }
    void setErrorReason(int reason) override {
        std::lock_guard<std::mutex> lock(mutex);
        // Only the first reason other than ERROR_REASON_NONE is kept.
        if (errorReason == ERROR_REASON_NONE) {
            errorReason = reason;
        }
    }
    int reason() {
        std::lock_guard<std::mutex> lock(mutex);
        return errorReason;
    }
    int getBackupStatus() override { return backupStatus.load(); }
    DedupEngine::API::StreamHelper *getStream() override { return stream; }
    void setStream(DedupEngine::API::StreamHelper *s) override { stream = s; }
    SnapshotInfo getSnapshotInfo() override { return snapshot; }
    bool isFullBackupImage(const std::string &name) override { return fullBackup.count(name) != 0; }
    // A single fixed partition for every image.
    std::map<std::string, int> getTargetPartitionMap() override { return {{"disk9s1", 1}}; }
    void getBackupProgress(PObject &progress) override { progress["images"] = 1; }
    void setDisconnected(bool d) override { disconnected = d; }
    void increaseImageTransferByte(uint64_t bytes) override { transferred += bytes; }

    std::mutex mutex;
    int pipelineStatus = PIPELINE_STATUS_RUNNING;
    int errorReason = ERROR_REASON_NONE;
    int statusSets = 0;
    // Atomic because tests change it while pipeline threads read it.
    std::atomic<int> backupStatus{1};
    std::atomic<DedupEngine::API::StreamHelper *> stream{nullptr};
    SnapshotInfo snapshot;
    std::set<std::string> fullBackup;
    std::atomic<bool> disconnected{false};
    std::atomic<uint64_t> transferred{0};
};

// Records of a batch as the kernel extension lays them out.
class BatchBuilder {
public:
    // A write record is its 28-byte header followed by its data; `length` is the data's size.
    BatchBuilder &write(uint32_t device, uint64_t offset, const std::string &data) {
        header(device, RequestType::kWrite, offset, data.size());
        bytes += data;
        return *this;
    }
    // A read record is a header only; `length` is what the kernel asked for.
    BatchBuilder &read(uint32_t device, uint64_t offset, uint64_t length) {
        header(device, RequestType::kRead, offset, length);
        return *this;
    }
    // A malloc'ed, zero-padded copy of at least `size` bytes, as a pop gives it.
    RWRequest *take(uint64_t size = 4 * MiB) {
        // take(0) gives exactly the records. The default gives a 4 MiB buffer: one 4096-byte write
        // uses 4124 bytes, and the rest is zeros. Each call copies `bytes`, so one builder can
        // give several equal batches.
        const uint64_t length = std::max<uint64_t>(size, bytes.size());
        auto *request = new RWRequest;
        request->batch = static_cast<char *>(std::calloc(1, length));
        std::memcpy(request->batch, bytes.data(), bytes.size());
        request->batch_length = length;
        return request;
    }
    std::string bytes;

private:
    // Layout in host byte order: device at 0, record id at 4, type at 8, offset at 12 (8 bytes),
    // length at 20 (8 bytes).
    void header(uint32_t device, uint32_t type, uint64_t offset, uint64_t length) {
        char record[28];
        // Ids start at 1 and rise by one per record of this builder.
        const uint32_t id = ++m_ids;
        std::memcpy(record, &device, 4);
        std::memcpy(record + 4, &id, 4);
        std::memcpy(record + 8, &type, 4);
        std::memcpy(record + 12, &offset, 8);
        std::memcpy(record + 20, &length, 8);
        bytes.append(record, sizeof record);
    }
    uint32_t m_ids = 0;
};

// The driver loaded, the process-wide bridge opened on it, and disks added
// with caches in the test's folder. The bridge is closed again at the end.
class KextDiskTest : public kexttest::KextTest {
protected:
    // `root` is declared before `env`, `kextstat` and `logDir`, so its path exists when they are
    // built from it.
    KextDiskTest()
        : env("HALCYRA_ROOT", root.path()), kextstat(root.path(), "/usr/sbin/kextstat") {}

    void SetUp() override {
        KextTest::SetUp();
        // The bridge's data folder and its log subfolder must exist before init.
        ASSERT_EQ(0, ::mkdir(logDir.c_str(), 0700));
        ASSERT_EQ(0, ::mkdir((logDir + "/log").c_str(), 0700));
        // The fake kextstat answers every call with one line listing the extension as loaded.
        kextstat.otherwise({"  171 0 0x1 0x2 0x3 com.norvane.halcyrakext-v2 (1.7) <5>\n", "", 0});
        bridge = IOController::getInstance();
        ASSERT_EQ(0, bridge->prepareKext(IOConnect::kBundleV2,
                                         macsim::hostPath("/Library/Norvane/Halcyra/"
                                                          "HalcyraKextV2.kext")));
        ASSERT_EQ(0, bridge->init(logDir, false));
    }

    void TearDown() override {
        // The bridge is closed before the base teardown removes the extension it was opened on.
        bridge->close();
        KextTest::TearDown();
    }

    // A disk of a large cache volume whose first 16 MiB hold the image file:
    // the fixed-region cache covers those, the rest is the LRU cache's.
    int addDisk(const std::string &name, uint64_t size) {
        // Each disk's cache lives in its own file under the test's root.
        KextDevice *disk = bridge->addDevice(name, size, root.file("cache-" + name), false, false);
        if (disk == nullptr) {
            return -1;
        }
        const int id = disk->getDeviceId();
        // The media name is kept so tests can find the disk's BSD name.
        media[name] = disk->getMediaName();
        // Cache volume of 100 * 1024 MiB, that is 100 GiB. The fixed region is clipped to the
        // disk: a 64 MiB disk gets 0 to 16 MiB, an 8 MiB disk all 8 MiB. Either failure gives -1
        // rather than an id.
        if (bridge->initializeCache(id, 100 * 1024 * MiB, {{0, std::min(size, 16 * MiB)}}) != 0) {
            return -1;
        }
        return id;
    }

    // The read answers the bridge handed to the kernel: device, offset, length.
    struct Answer {
        uint32_t device;
        uint64_t offset;
        uint64_t length;
        // Bytes the call passed in, the 20-byte header included, so it exceeds `length` by 20.
        size_t size;
    };
    std::vector<Answer> answers() {
        std::vector<Answer> out;
        // Decodes the header each set-read-response call starts with: device at 0 (4 bytes),
        // offset at 4 and length at 12 (8 bytes each).
        for (const auto &call : journal->calls({FunctionIndexSetReadResponse})) {
            Answer answer{};
            std::memcpy(&answer.device, call.in.data(), 4);
            std::memcpy(&answer.offset, call.in.data() + 4, 8);
            std::memcpy(&answer.length, call.in.data() + 12, 8);
            answer.size = call.structIn;
            out.push_back(answer);
        }
        return out;
    }

    vanetest::TempDir root;
    vanetest::ScopedEnv env;
    vanetest::FakeTool kextstat;
    std::string logDir = root.file("data");
    IOController *bridge = nullptr;
    std::map<std::string, std::string> media;
};

// A first stage that hands on the objects it is given, then ends; `before`
// runs ahead of each object with its index.
class Feeder : public PipelineWorker {
public:
    explicit Feeder(std::vector<RWRequest *> objects,
                    std::function<void(size_t)> before = std::function<void(size_t)>())
        : m_objects(std::move(objects)), m_before(std::move(before)) {}
    // Frees only the objects run never reached; on a failed request the loop has freed the object
    // itself and moved past it.
    ~Feeder() override {
        for (size_t i = m_next; i < m_objects.size(); ++i) {
            RWRequest::destroy(m_objects[i]);
        }
    }
    void run() override {
        // m_next is a member, so the destructor knows where run stopped.
        for (; m_next < m_objects.size(); ++m_next) {
            RWRequest *object = m_objects[m_next];
            if (m_before) {
                m_before(m_next);
            }
            // An object the manager refuses is freed here and skipped, and the rest are still
            // offered.
            if (m_manager->requestNewObject(object, &RWRequest::destroy) != 0) {
                RWRequest::destroy(object);
                continue;
            }
            handoverObject(object);
        }
    }

private:
    std::vector<RWRequest *> m_objects;
    std::function<void(size_t)> m_before;
    size_t m_next = 0;
};

// An object that already carries its merged requests (data copied).
inline RWRequest *mergedObject(const std::vector<MergedRequest> &merged,
                               const std::vector<std::string> &data = {}) {
    auto *object = new RWRequest;
    for (size_t i = 0; i < merged.size(); ++i) {
        // A copy, so the caller's requests keep their own data pointers. Requests without a
        // matching non-empty string get null data.
        MergedRequest m = merged[i];
        m.data = nullptr;
        if (i < data.size() && !data[i].empty()) {
            // The buffer has the string's size, not m.length.
            m.data = static_cast<char *>(std::malloc(data[i].size()));
            std::memcpy(m.data, data[i].data(), data[i].size());
        }
        object->merged.push_back(m);
    }
    return object;
}

inline MergedRequest mergedRead(uint32_t device, int32_t sequence, uint64_t offset,
                                uint64_t length) {
    MergedRequest m;
    m.device_id = device;
    m.type = RequestType::kRead;
    m.sequence = sequence;
    m.offset = offset;
    m.length = length;
    return m;
}

inline MergedRequest mergedWrite(uint32_t device, int32_t sequence, uint64_t offset,
                                 uint64_t length) {
    // A read with only its type switched, so both builders fill the same fields.
    MergedRequest m = mergedRead(device, sequence, offset, length);
    m.type = RequestType::kWrite;
    return m;
}

// A last stage that keeps a copy of every merged request it is handed.
class Sink : public PipelineWorker {
public:
    struct Seen {
        uint32_t device;
        uint32_t type;
        int32_t sequence;
        uint64_t offset;
        uint64_t length;
        std::string data;
    };
    void run() override {
        // Stops on abort, or once no more objects can arrive and the queue is empty.
        while (!m_manager->isAbort() && !noMoreIncomingObject()) {
            // An empty pop gives null and the loop polls again.
            auto *object = static_cast<RWRequest *>(m_queue.pop(1));
            if (object == nullptr) {
                continue;
            }
            {
                // Under the lock, since taken() is called from the test's thread while this runs.
                std::lock_guard<std::mutex> lock(mutex);
                ++objects;
                for (const MergedRequest &m : object->merged) {
                    // Data is copied as m.length bytes when present and left empty for reads,
                    // whose data is null.
                    seen.push_back({m.device_id, m.type, m.sequence, m.offset, m.length,
                                    m.data != nullptr ? std::string(m.data, m.length) : ""});
                }
            }
            // Passing the object on lets the manager account it as done.
            handoverObject(object);
        }
    }
    std::vector<Seen> taken() {
        std::lock_guard<std::mutex> lock(mutex);
        // A copy, so callers can iterate it without holding the lock.
        return seen;
    }
    std::mutex mutex;
    std::vector<Seen> seen;
    int objects = 0;
};

} // namespace pipelinetest
