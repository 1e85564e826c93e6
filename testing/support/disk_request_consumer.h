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
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vanetest {

class DiskRequestConsumer {
public:
    static constexpr uint32_t kHeader = 28;
    static constexpr uint32_t kAnswerHeader = 20;
    static constexpr uint32_t kWrite = 1;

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
        uint64_t at = 0;
        while (at + kHeader <= length) {
            uint32_t id = 0, type = 0;
            uint64_t offset = 0, bytes = 0;
            std::memcpy(&id, batch + at, 4);
            if (id == 0) {
                return;
            }
            std::memcpy(&type, batch + at + 8, 4);
            std::memcpy(&offset, batch + at + 12, 8);
            std::memcpy(&bytes, batch + at + 20, 8);
            at += kHeader;
            if (type == kWrite) {
                const uint64_t seq = ++m_sequence[id];
                if (m_controller.writeContent(int(id), seq, offset, bytes, batch + at) != 0 ||
                    ::pwrite(m_image, batch + at, bytes, off_t(offset)) != ssize_t(bytes)) {
                    ++failures;
                }
                writtenBytes += bytes;
                at += bytes;
                continue;
            }
            std::vector<char> answer(kAnswerHeader + bytes, 0);
            char *data = answer.data() + kAnswerHeader;
            uint64_t got = 0;
            if (m_controller.readContent(int(id), offset, bytes, bytes, got, data) != 1 ||
                got != bytes) {
                if (::pread(m_image, data, bytes, off_t(offset)) < 0) {
                    ++failures;
                }
            }
            std::memcpy(&answer[0], &id, 4);
            std::memcpy(&answer[4], &offset, 8);
            std::memcpy(&answer[12], &bytes, 8);
            if (m_controller.setReadResponse(int(id), answer.data(), answer.size()) != 0) {
                ++failures;
            }
        }
    }

    IOController &m_controller;
    int m_image = -1;
    std::map<uint32_t, uint64_t> m_sequence;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace vanetest
