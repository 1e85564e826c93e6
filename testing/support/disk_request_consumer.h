#pragma once
// The daemon's half of the virtual disk's road, as the pipeline's workers
// play it, for tests: a thread pops the disk's requests through the
// controller, numbers each device's writes in order, keeps them in the
// disk's caches and in a sparse server image, and answers reads from the
// caches or, for what they lack, from that image. Header only: the support
// library does not link the kernel-extension code.
#include "kext/io_controller.h"
#include "macsim/sim_disk_layout.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace vanetest {

class DiskRequestConsumer {
public:
    static constexpr uint32_t kHeader = 28;
    static constexpr uint32_t kAnswerHeader = 20;
    static constexpr uint32_t kWrite = 1;

    // One request of a batch the disk's queue gave: for a write, `data`
    // holds its bytes.
    struct Record {
        uint32_t id = 0;
        uint32_t type = 0;
        uint64_t offset = 0;
        uint64_t bytes = 0;
        const char *data = nullptr;
    };

    // Calls `each` with every request of a popped batch, up to the first
    // record of device 0 (the unused rest).
    template <typename Each>
    static void forEachRecord(const char *batch, uint64_t length, Each each) {
        uint64_t at = 0;
        while (at + kHeader <= length) {
            Record record;
            std::memcpy(&record.id, batch + at, 4);
            if (record.id == 0) {
                return;
            }
            std::memcpy(&record.type, batch + at + 8, 4);
            std::memcpy(&record.offset, batch + at + 12, 8);
            std::memcpy(&record.bytes, batch + at + 20, 8);
            at += kHeader;
            record.data = batch + at;
            if (record.type == kWrite) {
                at += record.bytes;
            }
            each(record);
        }
    }

    // Answers the read `record` to the disk with the bytes `fill` writes
    // into the answer; false when the disk refuses the answer.
    template <typename Fill>
    static bool answerRead(IOController &controller, const Record &record, Fill fill) {
        std::vector<char> answer(kAnswerHeader + record.bytes, 0);
        fill(answer.data() + kAnswerHeader);
        std::memcpy(&answer[0], &record.id, 4);
        std::memcpy(&answer[4], &record.offset, 8);
        std::memcpy(&answer[12], &record.bytes, 8);
        return controller.setReadResponse(int(record.id), answer.data(), answer.size()) == 0;
    }

    // Lays the layout template of a disk of `diskSize` into a fresh sparse
    // image, as the backup's template step does: one byte at its end, then
    // every record. False with `error` set on failure.
    static bool fillWithTemplate(uint64_t diskSize, const std::string &image,
                                 const std::string &scratch, std::string &error) {
        if (!macsim::layout::writeReplayFile(diskSize, scratch, error)) {
            return false;
        }
        const int out = ::open(image.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        const int records = ::open(scratch.c_str(), O_RDONLY | O_CLOEXEC);
        bool ok = out >= 0 && records >= 0;
        const char zero = 0;
        ok = ok && ::pwrite(out, &zero, 1, off_t(diskSize - 1)) == 1;
        char record[4112];
        while (ok && ::read(records, record, sizeof record) == ssize_t(sizeof record)) {
            uint64_t offset = 0;
            uint64_t length = 0;
            std::memcpy(&offset, record, 8);
            std::memcpy(&length, record + 8, 8);
            ok = length <= sizeof record - 16 &&
                 ::pwrite(out, record + 16, length, off_t(offset)) == ssize_t(length);
        }
        if (out >= 0) {
            ::close(out);
        }
        if (records >= 0) {
            ::close(records);
        }
        if (!ok) {
            error = "cannot lay the template into " + image;
        }
        return ok;
    }

    DiskRequestConsumer(IOController &controller, const std::string &serverImage)
        : m_controller(controller) {
        m_image = ::open(serverImage.c_str(), O_RDWR | O_CLOEXEC);
        m_thread = std::thread([this] { run(); });
    }
    ~DiskRequestConsumer() {
        stop();
        if (m_image >= 0) {
            ::close(m_image);
        }
    }
    DiskRequestConsumer(const DiskRequestConsumer &) = delete;
    DiskRequestConsumer &operator=(const DiskRequestConsumer &) = delete;

    void stop() {
        m_stop = true;
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }
    std::atomic<int> failures{0};
    std::atomic<uint64_t> writtenBytes{0};

    // Every write request served so far, in the order popped: its offset on
    // the disk and its length.
    std::vector<std::pair<uint64_t, uint64_t>> writes() const {
        std::lock_guard<std::mutex> lock(m_writesLock);
        return m_writes;
    }

private:
    void run() {
        while (!m_stop) {
            char *batch = nullptr;
            uint64_t length = 0;
            const int popped = m_controller.popRequests(&batch, &length);
            if (popped < 0) {
                ++failures;
                return;
            }
            if (popped == 0) {
                std::this_thread::sleep_for(std::chrono::microseconds(300));
                continue;
            }
            serve(batch, length);
            std::free(batch);
        }
    }

    void serve(const char *batch, uint64_t length) {
        forEachRecord(batch, length, [this](const Record &record) {
            if (record.type == kWrite) {
                const uint64_t seq = ++m_sequence[record.id];
                if (m_controller.writeContent(int(record.id), seq, record.offset, record.bytes,
                                              record.data) != 0 ||
                    ::pwrite(m_image, record.data, record.bytes, off_t(record.offset)) !=
                        ssize_t(record.bytes)) {
                    ++failures;
                }
                writtenBytes += record.bytes;
                std::lock_guard<std::mutex> lock(m_writesLock);
                m_writes.emplace_back(record.offset, record.bytes);
                return;
            }
            const bool answered = answerRead(m_controller, record, [this, &record](char *data) {
                uint64_t got = 0;
                if (m_controller.readContent(int(record.id), record.offset, record.bytes,
                                             record.bytes, got, data) != 1 ||
                    got != record.bytes) {
                    if (::pread(m_image, data, record.bytes, off_t(record.offset)) < 0) {
                        ++failures;
                    }
                }
            });
            if (!answered) {
                ++failures;
            }
        });
    }

    IOController &m_controller;
    int m_image = -1;
    std::map<uint32_t, uint64_t> m_sequence;
    mutable std::mutex m_writesLock;
    std::vector<std::pair<uint64_t, uint64_t>> m_writes;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace vanetest
