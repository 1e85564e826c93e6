#pragma once

#include "lib/protocol/pobject.h"

#include <QObject>

#include <deque>
#include <mutex>
#include <string>

// The application's one link to the daemon: lives on a thread of its own and
// carries each request of the hub's sigQueryService over its own connection
// to the daemon's local socket, one at a time in arrival order. Every request
// ends in exactly one of the two signals, which go back through the hub.
class ServiceCommunicator : public QObject {
    Q_OBJECT
public:
    explicit ServiceCommunicator(QObject *parent = nullptr);

    // A requester's own mark on a request: never sent to the daemon, handed
    // back under the same key with the reply.
    static constexpr const char *kLocalTagKey = "local_tag";
    // Set by the link, never by the daemon, on a delivered reply when the
    // daemon sent back no map: a null value, which a daemon that stops in
    // the middle of a request leaves. Such a reply says nothing about the
    // request: no success, and no failure the daemon named.
    static constexpr const char *kNoAnswerKey = "no_answer";
    static bool isAnswered(const PObject &reply);

    // -1 with the word under "update_status" in reply while the daemon's
    // service-status file reads "updating" or "update_error"; else 0.
    static int checkServiceStatus(PObject &reply);
    // One exchange with the daemon: 0 when a reply arrived, else -1.
    static int queryService(const PObject &request, PObject &reply);

    // A request that ended in sigQueryServiceFailed, which names neither
    // requester nor request: kept for the one listener that handles the
    // failures, which takes one per signal, oldest first (any thread).
    struct Failure {
        const QObject *requester = nullptr;
        // As the reply would have carried them.
        std::string action;
        std::string subaction;
    };
    bool takeFailure(Failure &failure);

signals:
    void sigQueryServiceDone(const QObject *requester, const PObject &reply);
    void sigQueryServiceFailed();

public slots:
    void slotQueryService(const QObject *requester, const PObject &request);

private:
    std::mutex m_failuresMutex;
    std::deque<Failure> m_failures;
};
