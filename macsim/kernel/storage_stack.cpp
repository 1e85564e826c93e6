/*
 * Simulates the disk layer above block storage devices. publish gives a device the lowest free
 * diskN name, records its media size, sets its BSD Name property and tells the listener; unpublish
 * removes the device. read and write find a disk by name, check the range, queue a job and block
 * until a detached worker thread has run it through doAsyncReadWrite and waited for its
 * completion. One mutex guards the disk table, the reservations, the job queue and the in-flight
 * count, and waitIdle waits for that count to reach zero.
 */
#include "macsim/kernel/storage_stack.h"

#include <IOKit/IOMemoryDescriptor.h>
#include <IOKit/storage/IOBlockStorageDevice.h>
#include <libkern/c++/OSString.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace macsim::kernel {

namespace {

// A Job lives on the submitting thread's stack; that thread waits on jobDone until done is set, so
// a worker may use it until then.
struct Job {
    IOBlockStorageDevice *device; // retained while the job lives
    UInt64 offset;
    UInt64 length;
    void *buffer;
    bool write;
    IOReturn status = kIOReturnSuccess;
    bool done = false;
};

// Where the device's completion lands; the I/O thread waits on it.
struct Completion {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    IOReturn status = kIOReturnSuccess;
    UInt64 actual = 0;

    // Only the first completion counts; a later call keeps the stored status and just wakes
    // waiters.
    static void action(void *target, void *, IOReturn status, UInt64 actual) {
        auto *self = static_cast<Completion *>(target);
        std::lock_guard<std::mutex> lock(self->mutex);
        if (!self->done) {
            self->done = true;
            self->status = status;
            self->actual = actual;
        }
        self->cv.notify_all();
    }
};

struct Entry {
    IOBlockStorageDevice *device;
    StorageStack::Media media;
};

} // namespace

struct StorageStack::State {
    mutable std::mutex mutex;
    std::condition_variable jobsChanged;
    std::condition_variable jobDone;
    std::condition_variable idle;
    // Disk numbers start at 2 unless setFirstDiskNumber changes this, and a negative value clamps
    // to 0.
    int firstDiskNumber = 2;
    std::map<int, Entry> disks; // by disk number
    // Numbers held by reserveDiskNumber are skipped by publish, as numbers in use are, until
    // releaseDiskNumber frees them.
    std::set<int> reserved;
    std::function<void(const StorageStack::Media &, bool)> listener;
    std::deque<Job *> jobs;
    int inFlight = 0;
    bool started = false;
};

StorageStack &StorageStack::instance() {
    // Lives as long as the process: its threads are never joined.
    static StorageStack *stack = new StorageStack;
    return *stack;
}

StorageStack::StorageStack() : m_state(new State) {}

StorageStack::~StorageStack() = default;

void StorageStack::setFirstDiskNumber(int first) {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->firstDiskNumber = first < 0 ? 0 : first;
}

// Picks the lowest number neither published nor reserved. With first 2, disk2 in use and 3
// reserved, it returns 4 and reserves it.
int StorageStack::reserveDiskNumber() {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    int number = m_state->firstDiskNumber;
    while (m_state->disks.count(number) != 0 || m_state->reserved.count(number) != 0) {
        ++number;
    }
    m_state->reserved.insert(number);
    return number;
}

void StorageStack::releaseDiskNumber(int number) {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->reserved.erase(number);
}

void StorageStack::setMediaListener(std::function<void(const Media &, bool)> listener) {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->listener = std::move(listener);
}

std::vector<StorageStack::Media> StorageStack::media() const {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    std::vector<Media> list;
    for (const auto &disk : m_state->disks) {
        list.push_back(disk.second.media);
    }
    return list;
}

bool StorageStack::findMedia(const std::string &bsdName, Media *out) const {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    for (const auto &disk : m_state->disks) {
        if (disk.second.media.bsdName == bsdName) {
            if (out != nullptr) {
                *out = disk.second.media;
            }
            return true;
        }
    }
    return false;
}

void StorageStack::publish(IOBlockStorageDevice *device) {
    Media media;
    UInt64 blockSize = 0;
    UInt64 maxBlock = 0;
    bool writeProtected = false;
    device->reportBlockSize(&blockSize);
    device->reportMaxValidBlock(&maxBlock);
    device->reportWriteProtection(&writeProtected);
    media.blockSize = blockSize;
    // maxBlock is the last valid block index, so the block count is one more. For example,
    // 512-byte blocks with maxBlock 1023 give 524288 bytes.
    media.size = blockSize * (maxBlock + 1);
    media.writable = !writeProtected;
    const char *vendor = device->getVendorString();
    const char *product = device->getProductString();
    media.mediaName = std::string(vendor != nullptr ? vendor : "") + " " +
                      (product != nullptr ? product : "") + " Media";

    int number = 0;
    std::function<void(const Media &, bool)> listener;
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        // The lowest free number, as the Mac hands them out.
        number = m_state->firstDiskNumber;
        while (m_state->disks.count(number) != 0 || m_state->reserved.count(number) != 0) {
            ++number;
        }
        media.bsdName = "disk" + std::to_string(number);
        // The table keeps its own device reference until unpublish.
        device->retain();
        m_state->disks[number] = Entry{device, media};
        listener = m_state->listener;
    }
    // The property and the listener run after the lock is dropped, using the copy of the listener
    // taken under it.
    device->setProperty("BSD Name", media.bsdName.c_str());
    if (listener) {
        listener(media, true);
    }
}

// A device not in the table is ignored, and the listener is not called.
void StorageStack::unpublish(IOBlockStorageDevice *device) {
    IOBlockStorageDevice *gone = nullptr;
    Media media;
    std::function<void(const Media &, bool)> listener;
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        for (auto it = m_state->disks.begin(); it != m_state->disks.end(); ++it) {
            if (it->second.device == device) {
                gone = device;
                media = it->second.media;
                m_state->disks.erase(it);
                listener = m_state->listener;
                break;
            }
        }
    }
    if (gone != nullptr) {
        gone->release();
        if (listener) {
            listener(media, false);
        }
    }
}

IOReturn StorageStack::read(const std::string &bsdName, UInt64 offset, void *buffer,
                            UInt64 length) {
    return submit(bsdName, offset, buffer, length, false);
}

IOReturn StorageStack::write(const std::string &bsdName, UInt64 offset, const void *buffer,
                             UInt64 length) {
    return submit(bsdName, offset, const_cast<void *>(buffer), length, true);
}

IOReturn StorageStack::submit(const std::string &bsdName, UInt64 offset, void *buffer,
                              UInt64 length, bool write) {
    Job job{nullptr, offset, length, buffer, write};
    std::unique_lock<std::mutex> lock(m_state->mutex);
    const Entry *entry = nullptr;
    for (const auto &disk : m_state->disks) {
        if (disk.second.media.bsdName == bsdName) {
            entry = &disk.second;
        }
    }
    if (entry == nullptr) {
        return kIOReturnNotAttached;
    }
    const Media &media = entry->media;
    // Offset and length must be whole blocks and lie within the media; writing the bound as length
    // > size - offset keeps offset + length from overflowing. For example, with 512-byte blocks
    // and size 4096, offset 3584 with length 512 passes, and with length 1024 fails.
    if (buffer == nullptr || length == 0 || media.blockSize == 0 || offset % media.blockSize != 0 ||
        length % media.blockSize != 0 || offset > media.size || length > media.size - offset) {
        return kIOReturnBadArgument;
    }
    if (write && !media.writable) {
        return kIOReturnNotWritable;
    }
    job.device = entry->device;
    // The job's own reference keeps the device alive even if the device is unpublished while the
    // job waits.
    job.device->retain();
    ++m_state->inFlight;

    // Worker threads start on the first valid request and capture the raw state, which lives as
    // long as the process-wide instance.
    if (!m_state->started) {
        m_state->started = true;
        for (int i = 0; i < kIoThreads; ++i) {
            std::thread([state = m_state.get()] {
                for (;;) {
                    std::unique_lock<std::mutex> lock(state->mutex);
                    state->jobsChanged.wait(lock, [state] { return !state->jobs.empty(); });
                    Job *job = state->jobs.front();
                    state->jobs.pop_front();
                    lock.unlock();

                    UInt64 blockSize = 0;
                    job->device->reportBlockSize(&blockSize);
                    const IODirection direction = job->write ? kIODirectionOut : kIODirectionIn;
                    IOMemoryDescriptor *buffer =
                        IOMemoryDescriptor::withAddress(job->buffer, job->length, direction);
                    IOReturn status = kIOReturnNoMemory;
                    if (buffer != nullptr) {
                        buffer->prepare(direction);
                        Completion completion;
                        IOStorageCompletion callback{&completion, &Completion::action, nullptr};
                        IOStorageAttributes attributes{};
                        // Block numbers come from byte values, using the block size the device
                        // reports at this moment.
                        const IOReturn refused = job->device->doAsyncReadWrite(
                            buffer, job->offset / blockSize, job->length / blockSize, &attributes,
                            &callback);
                        std::unique_lock<std::mutex> done(completion.mutex);
                        // A call that fails without completing counts as completed with that
                        // failure; if the completion already ran, its status wins.
                        if (refused != kIOReturnSuccess && !completion.done) {
                            completion.done = true;
                            completion.status = refused;
                        }
                        completion.cv.wait(done, [&] { return completion.done; });
                        status = completion.status;
                        done.unlock();
                        buffer->complete(direction);
                        buffer->release();
                    }
                    job->device->release();

                    // inFlight falls only after the device reference is released, so once waitIdle
                    // returns, no job still holds one.
                    lock.lock();
                    job->status = status;
                    job->done = true;
                    if (--state->inFlight == 0) {
                        state->idle.notify_all();
                    }
                    state->jobDone.notify_all();
                }
            }).detach();
        }
    }
    m_state->jobs.push_back(&job);
    m_state->jobsChanged.notify_one();
    // The caller sleeps with the lock released until a worker sets done. jobDone wakes every
    // waiter, and each one checks only its own job.
    m_state->jobDone.wait(lock, [&] { return job.done; });
    return job.status;
}

// Waits only for requests already counted; a request that arrives afterwards is not waited for.
void StorageStack::waitIdle() {
    std::unique_lock<std::mutex> lock(m_state->mutex);
    m_state->idle.wait(lock, [this] { return m_state->inFlight == 0; });
}

} // namespace macsim::kernel
