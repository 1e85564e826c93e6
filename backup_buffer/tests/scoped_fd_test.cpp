/*
 * Tests the file descriptor helpers. readFd and writeFd must finish a whole transfer even when
 * signals interrupt the blocking calls. Short reads at end of file return the count rather than
 * failing, arguments are checked before any system call, and open failures map errno to typed
 * exceptions. A moved ScopedFd hands its descriptor to the target. Interrupts come from SIGUSR1,
 * installed with a counting handler and no restart, and sent to a thread blocked on a pipe.
 */
#include "backup_buffer/scoped_fd.h"
#include "core/lib/exception/exception.h"
#include "testing/support/byte_pattern.h"
#include "testing/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

using namespace DedupEngine;
namespace ex = vanenvk::exception;

namespace {

// Counts handled signals so each test can show that interrupts really happened.
std::atomic<int> g_signals{0};

void countSignal(int) {
    ++g_signals;
}

// SIGUSR1 with a handler that does not restart system calls, so a blocked
// read or write returns EINTR (or a partial count) when it arrives.
class InterruptingSignal {
public:
    InterruptingSignal() {
        struct sigaction action {};
        action.sa_handler = countSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        // No SA_RESTART in the flags, so the kernel does not resume interrupted calls; the
        // previous action is saved for the destructor.
        sigaction(SIGUSR1, &action, &m_old);
        // Reset after install so each test counts only its own signals.
        g_signals = 0;
    }
    ~InterruptingSignal() { sigaction(SIGUSR1, &m_old, nullptr); }

private:
    struct sigaction m_old {};
};

struct Pipe {
    int fds[2] = {-1, -1};
    // The destructor closes both ends when pipe succeeded.
    Pipe() { EXPECT_EQ(::pipe(fds), 0); }
    ~Pipe() {
        for (int fd : fds) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
};

// Signals `thread` every few milliseconds for about 100 ms.
void pester(pthread_t thread) {
    for (int i = 0; i < 20; ++i) {
        // Sends 20 signals, 5 ms apart.
        pthread_kill(thread, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

} // namespace

TEST(ScopedFdTransfer, ReadInterruptedBySignalsGoesOnWhereItStopped) {
    InterruptingSignal handler;
    Pipe pipe;
    const std::string sent = vanetest::pattern(9000, 7);
    // The reading thread is the test thread, and the writer signals it.
    const pthread_t reader = pthread_self();
    std::thread writer([&] {
        writeFd(pipe.fds[1], sent.data(), 1000);
        pester(reader); // the reader now waits in read() for the rest
        writeFd(pipe.fds[1], sent.data() + 1000, sent.size() - 1000);
    });
    std::string got(sent.size(), '\0');
    // Must return all 9000 bytes: the first 1000 arrive, the read waits for the rest while being
    // signaled, then 8000 more follow.
    const size_t count = readFd(pipe.fds[0], &got[0], got.size());
    writer.join();
    EXPECT_EQ(count, sent.size());
    EXPECT_EQ(got, sent);
    EXPECT_GT(g_signals.load(), 0);
}

TEST(ScopedFdTransfer, WriteInterruptedBySignalsSendsEveryByteOnce) {
    InterruptingSignal handler;
    Pipe pipe;
    // Larger than a pipe holds, so the write blocks until the reader drains it.
    const std::string sent = vanetest::pattern(1 << 20, 9);
    // The writer publishes its thread id before writing, and the test waits for that flag before
    // signaling it.
    std::atomic<pthread_t> writerThread{};
    std::atomic<bool> started{false};
    std::thread writer([&] {
        writerThread = pthread_self();
        started = true;
        writeFd(pipe.fds[1], sent.data(), sent.size());
    });
    while (!started) {
        std::this_thread::yield();
    }
    // The test reads only after pestering, so the writer sits blocked on the full pipe while the
    // signals arrive.
    pester(writerThread);
    std::string got(sent.size(), '\0');
    EXPECT_EQ(readFd(pipe.fds[0], &got[0], got.size()), sent.size());
    writer.join();
    // Equal bytes show that nothing was resent or skipped after a partial write.
    EXPECT_TRUE(got == sent);
    EXPECT_GT(g_signals.load(), 0);
}

TEST(ScopedFdTransfer, ShortReadAtEndOfFileIsNotAnError) {
    vanetest::TempDir dir;
    const std::string path = dir.file("f");
    {
        ScopedFd file(path, O_WRONLY | O_CREAT, 0600);
        file.write("0123456789", 10);
    }
    ScopedFd file(path, O_RDONLY, 0);
    char buffer[64] = {};
    // pread at 4 of a 10-byte file returns the 6 remaining bytes without moving the file offset,
    // so the next read starts at 0 and returns all 10, then 0 at the end.
    EXPECT_EQ(file.pread(buffer, sizeof buffer, 4), 6u);
    EXPECT_EQ(std::string(buffer, 6), "456789");
    EXPECT_EQ(file.read(buffer, sizeof buffer), 10u);
    EXPECT_EQ(file.read(buffer, sizeof buffer), 0u);
    EXPECT_EQ(file.getSize(), 10);
}

TEST(ScopedFdTransfer, ArgumentsAreCheckedBeforeAnySystemCall) {
    char buffer[4];
    // A zero length returns at once.
    EXPECT_EQ(readFd(0, buffer, 0), 0u);
    EXPECT_NO_THROW(writeFd(1, buffer, 0));
    // A null buffer is refused even with zero length, and negative descriptors are refused.
    EXPECT_THROW(readFd(0, nullptr, 0), ex::InvalidArgument);
    EXPECT_THROW(pwriteFd(-1, buffer, 4, 0), ex::InvalidArgument);
    try {
        preadFd(-3, buffer, 4, 0);
        ADD_FAILURE();
    } catch (const ex::InvalidArgument &error) {
        EXPECT_NE(std::string(error.what()).find("invalid argument, fd[-3], stBuf["),
                  std::string::npos);
    }
}

TEST(ScopedFd, OpenFailuresGoThroughTheErrnoMapping) {
    vanetest::TempDir dir;
    // An empty path is refused.
    EXPECT_THROW(ScopedFd("", O_RDONLY, 0), ex::InvalidArgument);
    try {
        ScopedFd file(dir.file("missing"), O_RDONLY, 0);
        ADD_FAILURE();
    } catch (const ex::FileNotExist &error) {
        const std::string text = error.what();
        // The message carries the path and the flags, and the error code is the errno from open.
        EXPECT_NE(text.find("failed to open[" + dir.file("missing") + "][0], ["), std::string::npos)
            << text;
        EXPECT_EQ(error.getErrorCode(), ENOENT);
    }
}

TEST(ScopedFd, MovedFromObjectNoLongerClosesTheFile) {
    vanetest::TempDir dir;
    const std::string path = dir.file("f");
    ScopedFd target = [&] {
        ScopedFd source(path, O_RDWR | O_CREAT, 0600);
        ScopedFd moved(std::move(source));
        // The move leaves the source at -1, so its destructor closes nothing.
        EXPECT_EQ(source.fd(), -1);
        return moved;
    }();
    // The descriptor is still open after the source went away.
    target.pwrite("ab", 2, 0);
    target.fsync();
    EXPECT_EQ(target.getSize(), 2);
    EXPECT_EQ(target.lseek(0, SEEK_END), 2);
    EXPECT_EQ(target.path(), path);
}
