#pragma once

// A backup link to the server double's image store for the stream's tests:
// the context, its protocol client and channel slot, the stream, and a
// stand-in for the pipeline that gives the stream a fresh link (with the
// store's resume data) whenever the stream reports a lost one.

#include "backup_buffer/stream_helper.h"
#include "lib/connection/connection.h"
#include "lib/connection/protocol_client.h"
#include "lib/protocol/pstream.h"
#include "system-db/backup_context.h"
#include "testing/server/image_store.h"
#include "testing/server/server_double.h"
#include "testing/support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace vanetest {

// Deterministic image content: random words in even 64 KiB blocks, text in
// odd ones, so that compression has something to do and something not.
inline void fillSource(uint64_t offset, char *out, size_t length, unsigned seed = 1) {
    for (size_t i = 0; i < length;) {
        const uint64_t at = offset + i;
        const uint64_t word = at / 8;
        uint64_t x = (word + 1) * 0x9e3779b97f4a7c15ull + seed * 0xbf58476d1ce4e5b9ull;
        x ^= x >> 31;
        x *= 0x94d049bb133111ebull;
        x ^= x >> 29;
        if ((at / 65536) % 2 == 1) {
            x = 0x2e6b6f6c62207366ull + (word % 7); // text-like, repeating
        }
        for (unsigned byte = at % 8; byte < 8 && i < length; ++byte, ++i) {
            out[i] = static_cast<char>(x >> (8 * byte));
        }
    }
}

inline std::string sourceBytes(uint64_t offset, size_t length, unsigned seed = 1) {
    std::string out(length, '\0');
    fillSource(offset, &out[0], length, seed);
    return out;
}

class StreamRig {
public:
    StreamRig() : m_root("HALCYRA_ROOT", m_dir.path()) {
        std::filesystem::create_directories(m_dir.file("tmp"));
        std::filesystem::create_directories(m_dir.file("Library/Norvane/Halcyra/Halcyra_Reserved"));
        ConnectionInfo info;
        info.server_name = "backup.test";
        info.server_ip = "127.0.0.1";
        info.server_port = server.port();
        m_connection = Connection(info, ProxyInfo(), false, 2);
        m_client = std::make_unique<ProtocolClient>(m_pstream, m_connection);
        Connection::ChannelStat stat = m_connection.pop();
        EXPECT_EQ(m_client->PrepareChannelStat(stat), 0);
        context.setProtocolClient(m_client.get());
        context.setChannelStat(stat);
        context.setTotalBytes(~0ull);
        m_reconnector = std::thread([this] { reconnectLoop(); });
    }

    ~StreamRig() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        m_reconnector.join();
        stream.reset();
        // The pool waits for its lent slot when it goes.
        Connection::ChannelStat stat = context.getChannelStat();
        stat.setExpired();
        m_connection.push(stat);
        EXPECT_TRUE(store().violations().empty())
            << "first breach: "
            << (store().violations().empty() ? "" : store().violations().front());
    }

    ImageStore &store() { return server.imageStore(); }

    // The callback the pipeline gives the stream: it only notes the loss.
    std::function<void()> onDisconnect() {
        return [this] {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_lost;
            m_wake.notify_all();
        };
    }

    int disconnects() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lost;
    }

    void open(const std::string &name, uint64_t size, bool compress, int sequence = 1,
              uint64_t reference = 0,
              DedupEngine::API::StreamHelper::ProgressCallback progress = {}) {
        // Each image of a task is a version of its own, one above its sequence.
        stream->open(&context, onDisconnect(), compress, name, size, sequence + 1, reference,
                     sequence, std::move(progress));
    }

    void setResumeInfo(const std::string &text) {
        BackupRestoreEvent event = context.getEventInfo();
        event.resume_info = text;
        context.setEventInfo(event);
    }

    ServerDouble server;
    BackupContext context;
    std::unique_ptr<DedupEngine::API::StreamHelper> stream =
        std::make_unique<DedupEngine::API::StreamHelper>();

private:
    void reconnectLoop() {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [this] { return m_stop || m_lost > m_handled; });
            if (m_stop) {
                return;
            }
            ++m_handled;
            lock.unlock();
            Connection::ChannelStat stat = context.getChannelStat();
            stat.setExpired();
            while (m_client->PrepareChannelStat(stat) != 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            setResumeInfo(store().resumeInfo());
            context.setChannelStat(stat);
            stream->updateConnection(&context, onDisconnect());
            lock.lock();
        }
    }

    TempDir m_dir;
    ScopedEnv m_root;
    Connection m_connection;
    PStream m_pstream;
    std::unique_ptr<ProtocolClient> m_client;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    int m_lost = 0;
    int m_handled = 0;
    bool m_stop = false;
    std::thread m_reconnector;
};

} // namespace vanetest
