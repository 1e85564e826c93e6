#include "lib/ipc/ipc_server.h"

#include "core/lib/log/logger.h"
#include "lib/channel/channel.h"
#include "lib/ipc/ipc_listener.h"
#include "lib/protocol/pstream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <map>
#include <poll.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const char kComponent[] = "ipc";
using Clock = std::chrono::steady_clock;

int pollMilliseconds(Clock::duration left) {
    if (left <= Clock::duration::zero())
        return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > 60000 ? 60000 : static_cast<int>(ms);
}

} // namespace

struct IPCServer::Reader {
    uid_t uid = static_cast<uid_t>(-1);
    pid_t pid = -1;
    bool known = false;
    int fd = -1;
    Clock::time_point deadline;
    std::unique_ptr<Channel> channel;
    PObject request;
    // Set by the reading thread under the server's mutex; the thread does
    // not touch the reader after.
    bool done = false;
    int result = 0;
    // Cut by the server (deadline passed or room made): its request does not count.
    bool cut = false;
};

struct IPCServer::ReadingThread {
    std::thread thread;
    // Set under the server's mutex when the thread ended for want of work.
    bool ended = false;
};

IPCServer::Request::Request() = default;
IPCServer::Request::~Request() = default;
IPCServer::Request::Request(Request &&) noexcept = default;
IPCServer::Request &IPCServer::Request::operator=(Request &&) noexcept = default;

IPCServer::IPCServer(IPCListener &listener, const Limits &limits)
    : m_listener(listener), m_limits(limits) {
    if (::pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        m_wake[0] = m_wake[1] = -1;
        VANE_LOG(ERROR, kComponent, "pipe: %s (%d)", std::strerror(errno), errno);
    }
}

IPCServer::~IPCServer() {
    std::list<ReadingThread> threads;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        for (auto &reader : m_readers)
            if (!reader->done)
                ::shutdown(reader->fd, SHUT_RDWR);
        threads.swap(m_readingThreads);
    }
    m_readerWork.notify_all();
    for (auto &thread : threads)
        thread.thread.join();
    m_readers.clear();
    for (int fd : m_wake)
        if (fd >= 0)
            ::close(fd);
}

void IPCServer::cut(Reader &reader) {
    // The reader's blocked read sees the end of the connection at once. The
    // descriptor stays open (the channel owns it) until the reader is joined,
    // so no other connection can be hit by this.
    reader.cut = true;
    ::shutdown(reader.fd, SHUT_RDWR);
}

void IPCServer::run(Reader *reader) {
    // What the stream and the channel write about this connection.
    Logger::CallerScope caller(reader->known, reader->uid);
    PStream stream;
    stream.SetMaxRecvSize(m_limits.valueBytes);
    stream.SetMaxRecvValues(m_limits.values);
    stream.SetMaxRecvTotal(m_limits.requestBytes);
    const int result = stream.Recv(*reader->channel, reader->request);
    std::lock_guard<std::mutex> lock(m_mutex);
    reader->result = result;
    reader->done = true;
    if (m_wake[1] >= 0) {
        const char byte = 1;
        (void)!::write(m_wake[1], &byte, 1);
    }
}

void IPCServer::readLoop(ReadingThread *self) {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        ++m_idleThreads;
        const bool work = m_readerWork.wait_for(lock, m_limits.readerIdle,
                                                [this] { return m_stopping || !m_toRead.empty(); });
        --m_idleThreads;
        if (m_stopping)
            return;
        if (!work) {
            // A flood's threads are not kept for good; the serving thread
            // joins this one.
            --m_runningThreads;
            self->ended = true;
            return;
        }
        Reader *reader = m_toRead.front();
        m_toRead.pop_front();
        lock.unlock();
        run(reader);
        lock.lock();
    }
}

bool IPCServer::startReading(Reader *reader) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_toRead.push_back(reader);
        // At most as many threads as connections are read at once. Beyond
        // them a connection waits for the thread of one that was cut, which
        // ends its read at once.
        if (m_idleThreads < m_toRead.size() &&
            m_runningThreads < std::max(1u, m_limits.connections)) {
            try {
                m_readingThreads.emplace_back();
                ReadingThread &added = m_readingThreads.back();
                added.thread = std::thread(&IPCServer::readLoop, this, &added);
                ++m_runningThreads;
            } catch (const std::system_error &error) {
                m_readingThreads.pop_back();
                VANE_LOG(ERROR, kComponent, "Cannot start a reader: %s", error.what());
                if (m_runningThreads == 0) {
                    m_toRead.pop_back();
                    return false;
                }
                // One of the running threads takes it once it is done.
            }
        }
    }
    m_readerWork.notify_one();
    return true;
}

void IPCServer::joinEndedThreads() {
    std::list<ReadingThread> ended;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto it = m_readingThreads.begin(); it != m_readingThreads.end();) {
            auto next = std::next(it);
            if (it->ended)
                ended.splice(ended.end(), m_readingThreads, it);
            it = next;
        }
    }
    for (auto &thread : ended)
        thread.thread.join();
}

void IPCServer::makeRoomFor(uid_t uid) {
    std::map<uid_t, std::vector<Reader *>> byUser;
    size_t active = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto &reader : m_readers) {
            if (reader->done || reader->cut)
                continue;
            byUser[reader->uid].push_back(reader.get());
            ++active;
        }
    }
    // Oldest first, as they were accepted.
    std::vector<Reader *> &own = byUser[uid];
    while (own.size() >= std::max(1u, m_limits.connectionsPerUser)) {
        VANE_LOG(WARNING, kComponent,
                 "User %u has %zu connections being read; the oldest is closed",
                 static_cast<unsigned>(uid), own.size());
        cut(*own.front());
        own.erase(own.begin());
        --active;
    }
    while (active >= std::max(1u, m_limits.connections)) {
        auto busiest =
            std::max_element(byUser.begin(), byUser.end(), [](const auto &a, const auto &b) {
                return a.second.size() < b.second.size();
            });
        if (busiest == byUser.end() || busiest->second.empty())
            break;
        VANE_LOG(WARNING, kComponent, "%zu connections being read; the oldest of user %u is closed",
                 active, static_cast<unsigned>(busiest->first));
        cut(*busiest->second.front());
        busiest->second.erase(busiest->second.begin());
        --active;
    }
}

bool IPCServer::acceptOne(Event &event, Request &request) {
    const int fd = m_listener.accept();
    if (fd < 0) {
        event = Event::kAcceptFailed;
        return true;
    }
    auto reader = std::make_unique<Reader>();
    {
        // Its line when the kernel cannot tell who the peer is belongs to
        // that unnamed caller.
        Logger::CallerScope unnamed(false, static_cast<uid_t>(-1));
        reader->known = IPCListener::GetPeerCredentials(fd, reader->uid, reader->pid) == 0;
    }
    request.uid = reader->uid;
    request.pid = reader->pid;
    request.known = reader->known;
    // What setting the connection up and making room for it write.
    Logger::CallerScope caller(reader->known, reader->uid);
    reader->fd = fd;
    reader->deadline = Clock::now() + m_limits.requestDeadline;
    // The channel owns the descriptor from here on, also when Open fails.
    reader->channel = std::make_unique<Channel>(0);
    if (reader->channel->Open(fd, true) < 0) {
        event = Event::kOpenFailed;
        return true;
    }
    // Each wait of the channel ends by the deadline at the latest; the
    // deadline itself is kept by next().
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(m_limits.requestDeadline).count();
    reader->channel->SetTimeout(static_cast<unsigned>(std::max<long long>(1, seconds)));
    makeRoomFor(reader->uid);
    Reader *raw = reader.get();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_readers.push_back(std::move(reader));
    }
    if (!startReading(raw)) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_readers.remove_if([raw](const auto &r) { return r.get() == raw; });
        event = Event::kOpenFailed;
        return true;
    }
    return false;
}

IPCServer::Event IPCServer::next(Request &request, std::chrono::nanoseconds wait) {
    const Clock::time_point end = Clock::now() + wait;
    joinEndedThreads();
    for (;;) {
        // Finished readers, oldest first.
        std::unique_ptr<Reader> finished;
        Clock::time_point earliest = end;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            const Clock::time_point now = Clock::now();
            for (auto it = m_readers.begin(); it != m_readers.end(); ++it) {
                Reader &reader = **it;
                if (reader.done) {
                    if (!finished) {
                        finished = std::move(*it);
                        m_readers.erase(it);
                        break;
                    }
                    continue;
                }
                if (reader.cut)
                    continue;
                if (reader.deadline <= now) {
                    Logger::CallerScope caller(reader.known, reader.uid);
                    VANE_LOG(WARNING, kComponent,
                             "A request of user %u did not arrive in time; closing",
                             static_cast<unsigned>(reader.uid));
                    cut(reader);
                } else {
                    earliest = std::min(earliest, reader.deadline);
                }
            }
        }
        if (finished) {
            request.uid = finished->uid;
            request.pid = finished->pid;
            request.known = finished->known;
            if (finished->result < 0 || finished->cut)
                return Event::kReceiveFailed;
            request.request = std::move(finished->request);
            request.channel = std::move(finished->channel);
            return Event::kRequest;
        }

        const Clock::time_point now = Clock::now();
        if (now >= end)
            return Event::kNone;
        pollfd fds[2] = {};
        fds[0].fd = m_listener.descriptor();
        fds[0].events = POLLIN;
        fds[1].fd = m_wake[0];
        fds[1].events = POLLIN;
        const int ready = ::poll(fds, 2, pollMilliseconds(earliest - now));
        if (ready < 0 && errno != EINTR) {
            VANE_LOG(ERROR, kComponent, "poll: %s (%d)", std::strerror(errno), errno);
            return Event::kNone;
        }
        if (ready <= 0)
            continue;
        if ((fds[1].revents & POLLIN) != 0) {
            char drain[64];
            while (::read(m_wake[0], drain, sizeof(drain)) > 0) {
            }
        }
        if ((fds[0].revents & POLLIN) != 0) {
            Event event = Event::kNone;
            if (acceptOne(event, request))
                return event;
        }
    }
}

int IPCServer::reply(Request &request, const PObject &response) {
    if (!request.channel)
        return -1;
    PStream stream;
    const int result = stream.Send(*request.channel, response);
    request.channel.reset();
    return result < 0 ? -1 : 0;
}
