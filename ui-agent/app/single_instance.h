#pragma once

#include <QLockFile>
#include <QObject>
#include <QString>

#include <memory>

class QLocalServer;

// One running instance of the application per user and sandbox root. The
// first instance holds a lock file and listens on a local socket, both in a
// folder only the user can enter; a later instance finds the lock held and
// hands its message to the first over the socket. A lock left by an instance
// that died is taken over.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    // The instance key: the user's id and the sandbox root (HALCYRA_ROOT).
    explicit SingleInstance(QObject *parent = nullptr);
    // Another key (tests).
    SingleInstance(const QString &folder, const QString &key, QObject *parent = nullptr);
    ~SingleInstance() override;

    // True when another instance holds the lock. The first call decides; the
    // instance that gets the lock starts listening for messages.
    bool isRunning();
    // Hands the text to the running instance; false when it could not be
    // delivered within timeoutMs.
    bool sendMessage(const QString &message, int timeoutMs);

    // The private folder that holds the lock and the socket, created when
    // missing; empty when it cannot be made safe.
    static QString defaultFolder();
    static QString defaultKey();

signals:
    void messageReceived(const QString &message);

private:
    void listen();
    void readMessage();

    QString m_folder;
    QString m_lockPath;
    QString m_socketPath;
    std::unique_ptr<QLockFile> m_lock;
    QLocalServer *m_server = nullptr;
    bool m_decided = false;
    bool m_running = false;
};
