/*
 * Runs a loopback TCP server that stands in for the backup server in tests. An acceptor thread
 * starts one worker per connection; each worker decodes requests, journals them, may hold them for
 * a test, and passes them to the TLS upgrade, the RestoreSource, the ImageStore or the scripted
 * and default answers. Tests script replies and read the journal and connection records through
 * methods that take the one mutex. Every change goes through changed, which bumps a generation
 * count and wakes waitUntil and held requests. A connection's index is its position in
 * m_connections and m_sockets, which only grow.
 */
#include "testing/server/server_double.h"

#include "testing/server/image_store.h"
#include "testing/server/wire_codec.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include <fcntl.h>

namespace vanetest {

namespace {

// Opens the file for each line; if it cannot be opened, the line is dropped.
void appendJournalLine(const std::string &path, const std::string &line) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        return;
    }
    const std::string text = line + "\n";
    const ssize_t written = ::write(fd, text.data(), text.size());
    (void)written;
    ::close(fd);
}

} // namespace

// One accepted socket, plain or (after "encrypt_channel") TLS.
class ServerDouble::Link {
public:
    explicit Link(int sock) : m_sock(sock) {}
    // Ends TLS only; the socket is closed by serve once the link is gone.
    ~Link() {
        if (m_ssl != nullptr) {
            SSL_shutdown(m_ssl);
            SSL_free(m_ssl);
        }
    }

    bool tls() const { return m_ssl != nullptr; }
    std::string tlsVersion() const { return m_ssl != nullptr ? SSL_get_version(m_ssl) : ""; }

    // The handshake runs on the already-open socket after the plain answer to "encrypt_channel";
    // every later read and write goes through the SSL object.
    bool startTls(SSL_CTX *ctx) {
        m_ssl = SSL_new(ctx);
        return m_ssl != nullptr && SSL_set_fd(m_ssl, m_sock) == 1 && SSL_accept(m_ssl) == 1;
    }

    // A peer close (0), an error or a TLS failure gives false; only plain reads retry on EINTR.
    bool readExact(char *buffer, size_t n) {
        while (n > 0) {
            const long got = m_ssl != nullptr ? SSL_read(m_ssl, buffer, static_cast<int>(n))
                                              : ::recv(m_sock, buffer, n, 0);
            if (got < 0 && m_ssl == nullptr && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                return false;
            }
            buffer += got;
            n -= static_cast<size_t>(got);
        }
        return true;
    }

    bool send(const PObject &value) { return sendBytes(wire::encode(value)); }

    // MSG_NOSIGNAL makes a plain send to a departed peer return false instead of raising SIGPIPE.
    bool sendBytes(const std::string &bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            const long put =
                m_ssl != nullptr
                    ? SSL_write(m_ssl, bytes.data() + done, static_cast<int>(bytes.size() - done))
                    : ::send(m_sock, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (put < 0 && m_ssl == nullptr && errno == EINTR) {
                continue;
            }
            if (put <= 0) {
                return false;
            }
            done += static_cast<size_t>(put);
        }
        return true;
    }

private:
    int m_sock;
    SSL *m_ssl = nullptr;
};

ServerDouble::ServerDouble(const std::string &certFile, const std::string &keyFile)
    : m_store(std::make_unique<ImageStore>()), m_restore(std::make_unique<RestoreSource>()) {
    // An empty change still bumps the generation, so restore progress wakes waitUntil.
    m_restore->setNotifier([this] { changed([] {}); });
    // TLS writes (a close_notify to a client that already left, say) cannot ask
    // for MSG_NOSIGNAL; like the daemon, the test process ignores SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    // With no certificate, m_tls stays null and "encrypt_channel" is refused.
    if (!certFile.empty()) {
        m_tls = SSL_CTX_new(TLS_server_method());
        if (m_tls == nullptr || SSL_CTX_use_certificate_chain_file(m_tls, certFile.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(m_tls, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
            SSL_CTX_free(m_tls);
            throw std::runtime_error("server double: cannot load " + certFile);
        }
    }
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port is left 0, so bind picks a free loopback port, which getsockname reads back.
    if (m_listen < 0 || ::bind(m_listen, reinterpret_cast<sockaddr *>(&addr), len) != 0 ||
        ::listen(m_listen, 64) != 0 ||
        ::getsockname(m_listen, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        if (m_listen >= 0) {
            ::close(m_listen);
        }
        SSL_CTX_free(m_tls);
        throw std::runtime_error("server double: cannot listen on loopback");
    }
    m_port = ntohs(addr.sin_port);
    // The acceptor starts last, once every member it uses is set.
    m_acceptor = std::thread([this] { acceptLoop(); });
}

// Shutting each live socket wakes its worker from a blocking read; closed links hold -1 and are
// skipped. Setting m_stop also ends the acceptor within one 100 ms poll.
ServerDouble::~ServerDouble() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
        for (int sock : m_sockets) {
            if (sock >= 0) {
                ::shutdown(sock, SHUT_RDWR);
            }
        }
    }
    m_changed.notify_all();
    // A link held by the store would never see its socket shut.
    m_store->release();
    // The acceptor is joined first, so m_workers no longer grows while the workers are joined.
    m_acceptor.join();
    for (std::thread &worker : m_workers) {
        worker.join();
    }
    ::close(m_listen);
    SSL_CTX_free(m_tls);
    for (SSL_CTX *retired : m_retiredTls) {
        SSL_CTX_free(retired);
    }
}

// Each setter goes through changed, so a waiting test or held request sees the new script.
void ServerDouble::setReply(const std::string &action, const Reply &reply) {
    changed([&] { m_replies[action] = reply; });
}

void ServerDouble::clearReply(const std::string &action) {
    changed([&] { m_replies.erase(action); });
}

// A sequence is used front first and, once empty, gives way to the fixed reply.
void ServerDouble::setReplySequence(const std::string &action, const std::vector<Reply> &replies) {
    changed([&] { m_sequences[action] = std::deque<Reply>(replies.begin(), replies.end()); });
}

void ServerDouble::setDefaultAlive(unsigned seconds) {
    changed([&] { m_defaultAlive = seconds; });
}

// This answer goes to every later "encrypt_channel" in place of the upgrade.
void ServerDouble::refuseEncryption(int code, const std::string &reason) {
    changed([&] { m_encryptionError = errorAnswer(code, reason); });
}

void ServerDouble::setServerId(const std::string &qvId) {
    changed([&] { m_qvId = qvId; });
}

PObject ServerDouble::errorAnswer(int code, const std::string &reason) {
    PObject answer;
    answer["error"]["code"] = code;
    answer["error"]["reason"] = reason;
    return answer;
}

void ServerDouble::holdRequests(const std::string &action) {
    changed([&] { m_holdAction = action; });
}

void ServerDouble::release(size_t count) {
    changed([&] { m_releases += count; });
}

size_t ServerDouble::heldCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_held;
}

std::vector<ServerDouble::Received> ServerDouble::journal() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_journal;
}

std::vector<ServerDouble::Connection> ServerDouble::connections() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connections;
}

// Because the generation is read before the predicate runs, a change made meanwhile makes the wait
// return at once and the predicate run again. Reaching the deadline with no further change gives
// false.
bool ServerDouble::waitUntil(const std::function<bool()> &predicate,
                             std::chrono::milliseconds timeout) const {
    // The predicate usually reads the journal, so it runs without the lock; the
    // generation count tells whether anything changed while it ran.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        uint64_t seen = 0;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            seen = m_generation;
        }
        if (predicate()) {
            return true;
        }
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_changed.wait_until(lock, deadline, [&] { return m_generation != seen; })) {
            return false;
        }
    }
}

void ServerDouble::changed(const std::function<void()> &change) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        change();
        ++m_generation;
    }
    m_changed.notify_all();
}

// The 100 ms poll timeout lets the loop see m_stop when no connection arrives.
void ServerDouble::acceptLoop() {
    while (!m_stop) {
        pollfd pfd{m_listen, POLLIN, 0};
        if (::poll(&pfd, 1, 100) <= 0) {
            continue;
        }
        const int sock = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (sock < 0) {
            continue;
        }
        // A reply goes out as several small records (an answer, then "done"):
        // with Nagle's wait each pull would cost the client's delayed
        // acknowledgement, about 40 ms.
        int on = 1;
        (void)::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stop) {
            ::close(sock);
            break;
        }
        // While m_down is set, connections are accepted and closed at once.
        if (m_down) {
            ::close(sock);
            continue;
        }
        // Both vectors are appended together under the lock, so the index names this connection's
        // slot in each.
        const size_t index = m_connections.size();
        m_connections.emplace_back();
        m_sockets.push_back(sock);
        m_workers.emplace_back([this, sock, index] { serve(sock, index); });
        ++m_generation;
        m_changed.notify_all();
    }
}

void ServerDouble::serve(int sock, size_t index) {
    bool streamed = false;
    {
        // The link has its own scope so its TLS shutdown runs while the socket is still open.
        Link link(sock);
        for (;;) {
            PObject request;
            bool started = false;
            // `started` tells a close between requests (no byte read) from a link cut mid-request;
            // only the first is recorded as peerClosed.
            const bool ok = wire::decode(
                [&](char *buffer, size_t n) {
                    if (!link.readExact(buffer, n)) {
                        return false;
                    }
                    started = true;
                    return true;
                },
                request);
            if (!ok) {
                if (!started) {
                    changed([&] { m_connections[index].peerClosed = true; });
                }
                break;
            }
            bool uploadLink = false;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                uploadLink = m_connections[index].uploadLink;
            }
            // On an upload link, one-way messages and an action-less "close" message are journaled
            // but not answered. "close" gets an empty map and ends the link; a one-way message
            // carrying "alive" goes on to the handling below.
            const bool closing = uploadLink && request.isMap() && !request.hasMember("action") &&
                                 request.hasMember("close");
            if (uploadLink && (closing || isOneWayUploadMessage(request))) {
                changed([&] {
                    m_journal.push_back(
                        Received{index, link.tls(), request, std::chrono::steady_clock::now()});
                    ++m_connections[index].requests;
                });
                if (closing) {
                    link.send(emptyMap());
                    break;
                }
                if (!request.hasMember("alive")) {
                    continue;
                }
            }
            // Stream messages go to the image store without being journaled here; its false ends
            // the link.
            if (ImageStore::isStreamMessage(request)) {
                streamed = true;
                if (!m_store->handle(index, request,
                                     [&link](const PObject &reply) { return link.send(reply); })) {
                    break;
                }
                continue;
            }
            std::string journalFile;
            changed([&] {
                m_journal.push_back(
                    Received{index, link.tls(), request, std::chrono::steady_clock::now()});
                ++m_connections[index].requests;
                journalFile = m_journalFile;
            });
            if (!journalFile.empty()) {
                appendJournalLine(journalFile, redactedText(request));
            }
            const std::string action = request["action"].asString();
            // The request is journaled before it is held, so a test can see it arrive before
            // releasing it.
            waitIfHeld(action);
            if (m_stop) {
                break;
            }
            bool keepOpen = false;
            // On a link already under TLS, "encrypt_channel" goes to the scripted answers instead.
            if (action == "encrypt_channel" && !link.tls()) {
                keepOpen = upgrade(link, index);
            } else if (action == "restore" && m_restore->active()) {
                keepOpen = m_restore->serve(
                    request, [&link](const PObject &message) { return link.send(message); },
                    [&link](PObject &message) {
                        return wire::decode(
                            [&link](char *buffer, size_t n) { return link.readExact(buffer, n); },
                            message);
                    });
            } else {
                keepOpen = answer(link, index, request);
            }
            if (!keepOpen) {
                break;
            }
        }
    }
    if (streamed) {
        m_store->linkClosed(index);
    }
    changed([&] {
        m_connections[index].closed = true;
        // -1 keeps the destructor from shutting a descriptor number the system may have reused.
        m_sockets[index] = -1;
    });
    ::close(sock);
}

// A refusal, either no certificate (-5) or the scripted error, goes out in plain text and keeps
// the link open. Otherwise the empty-map acceptance is sent in plain text before the handshake; a
// failed send or handshake closes the link.
bool ServerDouble::upgrade(Link &link, size_t index) {
    PObject refusal;
    SSL_CTX *tls = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        refusal = m_tls == nullptr ? errorAnswer(-5, "no certificate") : m_encryptionError;
        // A switched-out context stays alive until the server ends.
        tls = m_tls;
    }
    if (!refusal.isNull()) {
        link.send(refusal);
        return true;
    }
    if (!link.send(emptyMap()) || !link.startTls(tls)) {
        return false;
    }
    changed([&] {
        m_connections[index].tls = true;
        m_connections[index].tlsVersion = link.tlsVersion();
    });
    return true;
}

bool ServerDouble::answer(Link &link, size_t index, const PObject &request) {
    const std::string action = request["action"].asString();
    bool uploadLink = false;
    Reply reply;
    unsigned defaultAlive = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::string key = action;
        // An "action/subaction" key is used only when it has a fixed reply or a non-empty
        // sequence; otherwise the action's own scripts apply.
        if (request.hasMember("subaction")) {
            const std::string sub = action + "/" + request["subaction"].asString();
            const auto scripted = m_sequences.find(sub);
            if (m_replies.count(sub) != 0 ||
                (scripted != m_sequences.end() && !scripted->second.empty())) {
                key = sub;
            }
        }
        auto queued = m_sequences.find(key);
        auto found = m_replies.find(key);
        bool fromScript = true;
        // A queued reply beats the fixed one; the built-in "query_server_info" answer and
        // sessionAnswer are the fallbacks, and only sessionAnswer counts as unscripted.
        if (queued != m_sequences.end() && !queued->second.empty()) {
            reply = queued->second.front();
            queued->second.pop_front();
        } else if (found != m_replies.end()) {
            reply = found->second;
        } else if (action == "query_server_info") {
            reply.answer["qv_id"] = m_qvId;
            PObject &version = reply.answer["server"]["package_version"];
            version["major"] = 3;
            version["minor"] = 1;
            version["mini"] = 0;
            version["build"] = "2000";
        } else {
            fromScript = false;
            reply.answer = sessionAnswer(request);
        }
        // A scripted upload_block answer is sent as written; a default one is replaced by
        // uploadBlockAnswer unless it carries an error. Any successful answer makes this an upload
        // link and tells the store the task's upload started.
        if (action == "backup" && request["subaction"].asString() == "upload_block") {
            const uint64_t runningTask = request["running_task_id"].asUInt64();
            if (!fromScript && !reply.answer.hasMember("error")) {
                reply.answer = uploadBlockAnswer(runningTask);
            }
            const PObject &answer = reply.answer;
            if (answer["success"].asBool()) {
                uploadLink = true;
                m_store->uploadStarts(runningTask);
            }
        }
        // An empty-map answer to get_device_used_bitmap is filled from the request by
        // usedBitmapAnswer.
        if (action == "get_device_used_bitmap" && reply.answer.isMap() &&
            reply.answer.asMap().empty()) {
            reply.answer = usedBitmapAnswer(request);
        }
        defaultAlive = m_defaultAlive;
    }
    // Marked after the lock is released, since changed takes it again.
    if (uploadLink) {
        changed([&] { m_connections[index].uploadLink = true; });
    }
    // Runs outside the lock, after the scripted replies were checked.
    if (action == "long_poll" && reply.answer.isNull()) {
        reply.answer = longPoll(request);
    }
    if (reply.delay.count() > 0) {
        std::this_thread::sleep_for(reply.delay);
    }
    if (reply.hangUp) {
        return false;
    }
    PObject keepAlive;
    keepAlive["type"] = "keep_alive";
    for (unsigned i = 0; i < reply.keepAlives; ++i) {
        if (!link.send(keepAlive)) {
            return false;
        }
    }
    // A reply's alive of 0 or more overrides the default; a result of 0 adds no "alive".
    const unsigned long long alive =
        reply.alive >= 0 ? static_cast<unsigned long long>(reply.alive) : defaultAlive;
    if (alive > 0) {
        reply.answer["alive"] = alive;
    }
    // Sends only the first cutAfter bytes of the encoded answer, then closes: a truncated message.
    if (reply.cutAfter > 0) {
        link.sendBytes(wire::encode(reply.answer).substr(0, reply.cutAfter));
        return false;
    }
    if (!reply.rawBytes.empty()) {
        link.sendBytes(reply.rawBytes);
        return false;
    }
    // The link stays open only when the answer carries "alive" or starts an upload; every other
    // answer closes it.
    return link.send(reply.answer) && (alive > 0 || uploadLink);
}

// Releases are credits: release(2) before a hold lets the next two matching requests pass at once,
// and leftover credits stay for later ones. Stopping the server frees held requests without
// spending a credit. m_held and the generation change on entry and exit, so a test can wait until
// a request is held.
void ServerDouble::waitIfHeld(const std::string &action) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_holdAction.empty() || action != m_holdAction) {
        return;
    }
    ++m_held;
    ++m_generation;
    m_changed.notify_all();
    m_changed.wait(lock, [this] { return m_stop || m_releases > 0; });
    if (m_releases > 0) {
        --m_releases;
    }
    --m_held;
    ++m_generation;
    m_changed.notify_all();
}

} // namespace vanetest
