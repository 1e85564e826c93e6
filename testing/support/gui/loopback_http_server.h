#pragma once

// A tiny HTTP/1.1 server on 127.0.0.1 (port 0) for the GUI tests: it answers
// GET requests from a table of paths on the test's own event loop, records
// every request target in arrival order, and can answer late or never.
// Header-only, without moc, so any GUI test program can use it.

#include <QByteArray>
#include <QHostAddress>
#include <QMap>
#include <QPointer>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

namespace vanegui {

class LoopbackHttpServer {
public:
    struct Page {
        QByteArray body;
        QByteArray contentType = "text/html; charset=utf-8";
        int status = 200;
        int delayMs = 0;     // answer only after this long
        bool silent = false; // read the request, never answer
    };

    LoopbackHttpServer() {
        m_server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                accept(socket);
            }
        });
    }

    bool isListening() const { return m_server.isListening(); }
    quint16 port() const { return m_server.serverPort(); }
    // "http://127.0.0.1:<port>"
    QUrl origin() const { return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port())); }
    QUrl url(const QString &pathAndQuery) const { return QUrl(origin().toString() + pathAndQuery); }

    // The answer for a path (the request target without its query).
    void setPage(const QString &path, const Page &page) { m_pages.insert(path, page); }

    // Every request target (path and query, as sent) so far.
    QStringList requests() const { return m_requests; }
    int countOf(const QString &path) const {
        int n = 0;
        for (const QString &target : m_requests) {
            if (QUrl(target).path() == path) {
                ++n;
            }
        }
        return n;
    }
    // Answers written so far (late ones included once sent).
    int answered() const { return m_answered; }

private:
    void accept(QTcpSocket *socket) {
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        auto *buffer = new QByteArray;
        QObject::connect(socket, &QObject::destroyed, [buffer] { delete buffer; });
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
            buffer->append(socket->readAll());
            while (true) {
                const int end = buffer->indexOf("\r\n\r\n");
                if (end < 0) {
                    return;
                }
                const QByteArray head = buffer->left(end);
                buffer->remove(0, end + 4);
                const QList<QByteArray> words = head.left(head.indexOf("\r\n")).split(' ');
                const QString target = words.size() > 1 ? QString::fromLatin1(words[1]) : QString();
                m_requests << target;
                answer(socket, target);
            }
        });
    }

    void answer(QTcpSocket *socket, const QString &target) {
        const auto it = m_pages.constFind(QUrl(target).path());
        Page page;
        if (it == m_pages.constEnd()) {
            page.status = 404;
            page.body = "not here";
        } else {
            page = *it;
        }
        if (page.silent) {
            return;
        }
        QPointer<QTcpSocket> guarded(socket);
        auto send = [this, guarded, page] {
            if (!guarded || guarded->state() != QAbstractSocket::ConnectedState) {
                return;
            }
            QByteArray out = "HTTP/1.1 " + QByteArray::number(page.status) +
                             (page.status == 200 ? " OK" : " Not Found") + "\r\n";
            out += "Content-Type: " + page.contentType + "\r\n";
            out += "Content-Length: " + QByteArray::number(page.body.size()) + "\r\n";
            out += "Connection: keep-alive\r\n\r\n";
            out += page.body;
            guarded->write(out);
            ++m_answered;
        };
        if (page.delayMs > 0) {
            QTimer::singleShot(page.delayMs, &m_server, send);
        } else {
            send();
        }
    }

    QTcpServer m_server;
    QMap<QString, Page> m_pages;
    QStringList m_requests;
    int m_answered = 0;
};

} // namespace vanegui
