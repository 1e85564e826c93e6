#pragma once

#include <string>
#include <sys/time.h>
#include <sys/types.h>

// Where the daemon listens for local commands (resolved under the host root
// like every fixed path).
constexpr char kIPCSocketPath[] = "/tmp/norvane-nvq-backupd.sock";

// The daemon's end of the local command socket: owns the listening Unix-domain
// socket, tells whether a connection waits and accepts it. Each connection
// carries one request and one response. Used by one thread.
class IPCListener {
public:
    IPCListener();
    ~IPCListener();
    IPCListener(const IPCListener &) = delete;
    IPCListener &operator=(const IPCListener &) = delete;

    void setTimeout(timeval timeout);
    // Creates the socket at the path (under the host root), replacing whatever
    // is there (a socket left behind, a file, a link, a folder of any depth;
    // links are removed, never followed; a folder is moved aside within the
    // socket's folder and removed in the background). 0, or -1 when already
    // prepared or on failure.
    int prepare(const std::string &path);
    // Whether a connection waits, waiting at most the time-out for one.
    bool isReady();
    // A connected descriptor, or -1.
    int accept();
    // Closes the socket and removes its file; nothing when not prepared.
    void close();
    // The listening descriptor, -1 when not prepared.
    int descriptor() const { return m_fd; }

    // The listening descriptor bound at the path, or -1.
    static int OpenDomainSocket(const std::string &path);
    // Closes a listening socket and removes the file it is bound to; -1 for a
    // negative descriptor, else 0.
    static int CloseDomainSocket(int fd);
    // Who is at the other end of a connected local socket, as the kernel saw
    // it when the connection was made. 0, or -1 when it cannot be told.
    static int GetPeerCredentials(int fd, uid_t &uid, pid_t &pid);

private:
    timeval m_timeout;
    int m_fd = -1;
    std::string m_path;
};
