#pragma once

#include "lib/protocol/pobject.h"
#include "ui-agent/common/service_status.h"

#include <QObject>

class QTimer;

// The status poll: while running, asks the daemon for "get_status" once a
// second (the first one a second after start), stores every reply in the
// status store and passes it on through the hub. Lives on a thread of its own;
// start, stop and isRunning are called from the interface thread, which owns
// the timer.
class GetStatusWorker : public QObject {
    Q_OBJECT
public:
    explicit GetStatusWorker(QObject *parent = nullptr);
    ~GetStatusWorker() override;

    void start();
    void stop();
    bool isRunning() const;

signals:
    void sigQueryService(const QObject *requester, const PObject &request);
    void sigNotifyStatusChange(const ServiceStatus &previous, const ServiceStatus &current,
                               const PObject &content);

public slots:
    void slotQueryServiceStatus();
    void slotQueryServiceDone(const QObject *requester, const PObject &reply);

private slots:
    void slotQueryServiceFailed();

private:
    QTimer *m_timer = nullptr;
    // A poll is on its way and unanswered. Touched on the worker's thread only.
    bool m_requestOut = false;
};
