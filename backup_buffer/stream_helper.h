#pragma once

#include "lib/protocol/pobject.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

class BackupContext;
class ByteBudget;

namespace DedupEngine {

// Numbers every data request of the process ("seq_id"); never reset. Atomic:
// the tasks of an image may follow each other on different threads.
extern std::atomic<unsigned long long> req_idx;

namespace API {

class RADedupFile;
class StreamHelper;

namespace DedupFile {

// What an image is opened with; only the version ids, the image name, the
// sequence number and the compress flag are read, the rest is carried.
struct BeginParams {
    std::string path;
    std::string osType = "Mac OS";
    std::string extra;
    bool flag = false;
    long long number = 0;
    unsigned long long currentVersion = 0;
    unsigned long long referenceVersion = 0;
    std::string imageName;
    int32_t sequenceNumber = 0;
    bool compress = false;
};

struct EndParams {
    unsigned long long finalSize = 0;
    bool flag = false;
    std::map<std::string, int32_t> targetPartitionMap;
};

} // namespace DedupFile

// Sends keep-alives on the stream's link while nothing else talks on it.
class AliveRunner {
public:
    void init();
    void setStreamHelper(StreamHelper *stream);
    void setAbort(bool abort);
    bool isAbort();
    int sendAlive();
    void run();

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_abort = false;
    StreamHelper *m_stream = nullptr;
};

// The blocking, file-like front end of one server image. It owns the state
// of the backup link as the stream sees it: a failed transfer pauses the
// stream, the owner hands a working link back with updateConnection, and the
// writes the server has not confirmed are replayed before work goes on.
class StreamHelper {
public:
    // Image bytes of every write request sent (before compression).
    using ProgressCallback = std::function<void(unsigned long long)>;

    StreamHelper();
    ~StreamHelper();
    StreamHelper(const StreamHelper &) = delete;
    StreamHelper &operator=(const StreamHelper &) = delete;

    void setInterruptCondition(std::function<bool()> condition);
    // Counts the image's write buffers and the copies of the writes kept for
    // a resend against the budget (none: nothing is counted); what is held
    // already moves over from the previous budget. Not while an operation
    // of the stream is under way.
    void setByteBudget(std::shared_ptr<ByteBudget> budget);
    void open(BackupContext *context, std::function<void()> onDisconnect, bool compress,
              std::string imageName, unsigned long long imageSize,
              unsigned long long currentVersion, unsigned long long referenceVersion,
              int sequenceNumber, ProgressCallback onProgress = ProgressCallback());
    void updateConnection(BackupContext *context, std::function<void()> onDisconnect);
    bool isOpen() const;
    void close();
    void cancel();
    bool isRollbackable();
    void write(unsigned long long offset, unsigned long long length, const char *data);
    void read(unsigned long long offset, unsigned long long length, char *buffer);
    void checkpoint(unsigned long long size, std::map<std::string, int> const &targetPartitionMap,
                    bool);

    int sendWithConnection(PObject const &request, int timeout);
    int recvWithConnection(PObject &reply);
    void setPause();
    void waitConnection();
    int resumeFromCurrentOffset();
    void sendWriteRequest(std::string const &imageName, unsigned long long offset, char *data,
                          unsigned long long length, bool compress,
                          std::string const &baseImageName);

    // Throws StopConditionMet while a stop of the running operation is under
    // way: the tasks' loops call it, so that a stopped operation ends instead
    // of lingering.
    void checkStop(const char *during);
    // Write requests sent and not yet confirmed by the server.
    size_t unacknowledgedCount() const { return m_unacked.size(); }
    // Grows whenever the server is heard from other than by the answer an
    // exchange waits for (keep-alives, progress): a read that waits for its
    // data counts its deadline from the last sign of life.
    unsigned long long signsOfLife() const { return m_signsOfLife; }
    void noteSignOfLife() { ++m_signsOfLife; }

private:
    enum class Operation { Write, Read, Checkpoint };

    bool stopRequested();
    void awaitOperation(const std::shared_ptr<RADedupFile> &file, Operation operation);
    bool waitFor(const std::shared_ptr<RADedupFile> &file, Operation operation, long long ms);
    // Pulls the server's word on a full window of unconfirmed writes.
    void awaitAcknowledgement();
    // Keeps a copy of a sent write until the server confirms it, counting
    // its bytes; and lets the oldest one, or all of them, go.
    void keepUnacknowledged(std::shared_ptr<PObject> request);
    void dropOldestUnacknowledged();
    void dropUnacknowledged();
    static uint64_t heldBytes(const PObject &request);

    std::shared_ptr<RADedupFile> m_file;
    std::string m_imageName;
    std::function<bool()> m_interrupt;
    mutable std::mutex m_mutex;
    std::atomic<bool> m_paused{false};
    // Set with every pause, cleared by a successful resume.
    std::atomic<bool> m_resumePending{false};
    std::function<void()> m_onDisconnect;
    BackupContext *m_context = nullptr;
    std::unordered_map<std::string, unsigned long long> m_resumeOffsets;
    std::deque<std::shared_ptr<PObject>> m_unacked;
    std::shared_ptr<ByteBudget> m_budget;
    ProgressCallback m_onProgress;
    std::atomic<unsigned long long> m_signsOfLife{0};
    // Set while a stopped operation's task is being wound down.
    std::atomic<bool> m_stopping{false};
};

} // namespace API

// Protocol exchanges shared by the stream and the image file.
int send_read_request(API::StreamHelper *stream, std::string &imageName, unsigned long long offset,
                      unsigned long long length, std::string const &baseImageName);
int wait_command_request(std::string const &name, API::StreamHelper *stream);

} // namespace DedupEngine
