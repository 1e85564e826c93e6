#pragma once

#include "lib/protocol/pobject.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <sys/types.h>
#include <thread>
#include <vector>

class Channel;
class IPCListener;

// Serves the local command socket: reads the requests of all waiting
// connections at once, each on a reading thread of its own, and hands the
// whole requests out one at a time, so that a client that stalls or stays
// silent holds only its own connection. A request must arrive whole within a
// deadline counted from accept; the number of connections read at once is
// bounded, in all and per user. The reading threads are kept for the next
// connections: starting a thread for each one cost the serving thread more
// than the answers did. There are never more of them than connections read
// at once, and one left idle for a while ends.
//
// Every line written while a connection is accepted, read or given up is
// charged to the connection's caller (see Logger::CallerScope).
class IPCServer {
public:
    struct Limits {
        unsigned connections = 32;
        unsigned connectionsPerUser = 8;
        std::chrono::nanoseconds requestDeadline = std::chrono::seconds(5);
        // Largest string or buffer, number of values and string and buffer
        // bytes in all of one request.
        uint32_t valueBytes = 1u << 20;
        unsigned long long values = 4096;
        unsigned long long requestBytes = 4u << 20;
        // How long a reading thread waits for a next connection before it ends.
        std::chrono::nanoseconds readerIdle = std::chrono::seconds(10);
    };

    enum class Event {
        kNone,          // nothing within the wait
        kRequest,       // a whole request, to be answered with reply()
        kAcceptFailed,  // a waiting connection could not be accepted
        kOpenFailed,    // an accepted connection could not be set up
        kReceiveFailed, // a connection ended, broke its request or ran out of time
    };

    // One received request and the connection to answer on. For
    // kReceiveFailed and kOpenFailed only the caller is filled: whose
    // connection it was.
    struct Request {
        Request();
        ~Request();
        Request(Request &&) noexcept;
        Request &operator=(Request &&) noexcept;

        uid_t uid = static_cast<uid_t>(-1);
        pid_t pid = -1;
        // Whether the kernel told who the peer is.
        bool known = false;
        PObject request;
        std::unique_ptr<Channel> channel;
    };

    IPCServer(IPCListener &listener, const Limits &limits);
    // Cuts every connection still being read and waits for its reader.
    ~IPCServer();
    IPCServer(const IPCServer &) = delete;
    IPCServer &operator=(const IPCServer &) = delete;

    // Accepts and reads for at most `wait`, returning as soon as something
    // happened; `request` is filled for kRequest.
    Event next(Request &request, std::chrono::nanoseconds wait);
    // Sends the response and closes the connection: 0, or -1 when the send failed.
    static int reply(Request &request, const PObject &response);

private:
    struct Reader;
    struct ReadingThread;

    bool acceptOne(Event &event, Request &request);
    // Hands the reader to an idle reading thread, starting one when none is
    // idle; false when no thread could be had.
    bool startReading(Reader *reader);
    void readLoop(ReadingThread *self);
    // Joins the reading threads that ended for want of work.
    void joinEndedThreads();
    // Makes room for one more connection of the user by cutting the oldest
    // ones still being read; never refuses the newcomer.
    void makeRoomFor(uid_t uid);
    void cut(Reader &reader);
    void run(Reader *reader);

    IPCListener &m_listener;
    Limits m_limits;
    int m_wake[2] = {-1, -1};
    mutable std::mutex m_mutex;
    std::list<std::unique_ptr<Reader>> m_readers;
    // Readers not yet taken by a reading thread, the threads (those that
    // ended for want of work among them until they are joined), how many
    // run and how many of those wait for work, and whether they are to end;
    // under m_mutex.
    std::deque<Reader *> m_toRead;
    std::list<ReadingThread> m_readingThreads;
    unsigned m_runningThreads = 0;
    unsigned m_idleThreads = 0;
    bool m_stopping = false;
    std::condition_variable m_readerWork;
};
