#include "ui-agent/app/single_instance.h"

#include "macsim/host_root.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Longer messages are not ours: the program only ever sends "open".
constexpr qint64 kMaxMessageBytes = 4096;

// The folder must be ours alone: anyone who can enter it could answer in the
// running instance's place or hold the lock.
bool isPrivateFolder(const QString &path) {
    struct stat info {};
    const QByteArray native = QFile::encodeName(path);
    if (::lstat(native.constData(), &info) != 0) {
        if (::mkdir(native.constData(), 0700) != 0 || ::lstat(native.constData(), &info) != 0) {
            return false;
        }
    }
    return S_ISDIR(info.st_mode) && info.st_uid == ::getuid() && (info.st_mode & 077) == 0;
}

} // namespace

QString SingleInstance::defaultFolder() {
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && isPrivateFolder(QFile::decodeName(runtime))) {
        return QFile::decodeName(runtime);
    }
    const QString folder = QDir::tempPath() + QStringLiteral("/halcyra-agent-%1").arg(::getuid());
    return isPrivateFolder(folder) ? folder : QString();
}

QString SingleInstance::defaultKey() {
    const QByteArray root =
        QDir::cleanPath(QFile::decodeName(QByteArray::fromStdString(macsim::hostRoot()))).toUtf8();
    const QByteArray digest = QCryptographicHash::hash(root, QCryptographicHash::Sha256).toHex();
    return QStringLiteral("halcyra-agent-%1-%2")
        .arg(::getuid())
        .arg(QString::fromLatin1(digest.left(16)));
}

SingleInstance::SingleInstance(QObject *parent)
    : SingleInstance(defaultFolder(), defaultKey(), parent) {}

SingleInstance::SingleInstance(const QString &folder, const QString &key, QObject *parent)
    : QObject(parent), m_folder(folder) {
    if (!m_folder.isEmpty()) {
        m_lockPath = m_folder + QLatin1Char('/') + key + QStringLiteral(".lock");
        m_socketPath = m_folder + QLatin1Char('/') + key + QStringLiteral(".sock");
        m_lock = std::make_unique<QLockFile>(m_lockPath);
        // A running instance holds its lock for ever: only a dead holder's
        // lock may be taken over, never an old one.
        m_lock->setStaleLockTime(0);
    }
}

SingleInstance::~SingleInstance() {
    if (m_server != nullptr) {
        m_server->close();
    }
}

bool SingleInstance::isRunning() {
    if (m_decided) {
        return m_running;
    }
    m_decided = true;
    if (!m_lock) {
        // Without a safe folder the instances cannot find each other; running
        // a second one is better than not running at all.
        return m_running = false;
    }
    if (m_lock->tryLock(0)) {
        listen();
        return m_running = false;
    }
    return m_running = m_lock->error() == QLockFile::LockFailedError;
}

void SingleInstance::listen() {
    // A socket file left by a dead instance would block the name.
    QLocalServer::removeServer(m_socketPath);
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    connect(m_server, &QLocalServer::newConnection, this, &SingleInstance::readMessage);
    m_server->listen(m_socketPath);
}

void SingleInstance::readMessage() {
    while (QLocalSocket *socket = m_server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        auto deliver = [this, socket] {
            const qint64 end = socket->peek(kMaxMessageBytes + 1).indexOf('\n');
            if (end < 0) {
                if (socket->bytesAvailable() > kMaxMessageBytes) {
                    socket->abort();
                }
                return;
            }
            const QByteArray line = socket->read(end + 1).chopped(1);
            socket->disconnectFromServer();
            emit messageReceived(QString::fromUtf8(line));
        };
        connect(socket, &QLocalSocket::readyRead, this, deliver);
        if (socket->bytesAvailable() > 0) {
            deliver();
        }
    }
}

bool SingleInstance::sendMessage(const QString &message, int timeoutMs) {
    if (m_socketPath.isEmpty()) {
        return false;
    }
    QDeadlineTimer deadline(timeoutMs);
    QLocalSocket socket;
    socket.connectToServer(m_socketPath);
    if (!socket.waitForConnected(static_cast<int>(deadline.remainingTime()))) {
        return false;
    }
    socket.write(message.toUtf8() + '\n');
    while (socket.bytesToWrite() > 0) {
        if (!socket.waitForBytesWritten(static_cast<int>(deadline.remainingTime()))) {
            return false;
        }
    }
    // Closed by the receiver once it has read the message.
    if (socket.state() != QLocalSocket::UnconnectedState) {
        socket.waitForDisconnected(static_cast<int>(deadline.remainingTime()));
    }
    return true;
}
