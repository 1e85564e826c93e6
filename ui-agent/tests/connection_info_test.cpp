/*
 * Checks the plain link record and its proxy part. A default-made record and a cleared record hold
 * the same values, and a record emitted through the hub's sigConnectServer arrives whole on the
 * receiver's thread. fieldsOf turns a record into one string per field, so whole records compare
 * as string lists. filled gives every field a value other than its default.
 */
#include "ui-agent/common/connection_info.h"

#include "ui-agent/common/global_connecter.h"
#include "ui-agent/tests/daemon_link_fixture.h"

#include <QThread>

#include <gtest/gtest.h>

namespace vaneuitest {
namespace {

using vaneui::ConnectionInfo;
using vaneui::ProxyInfo;

// Every field, strings with their null-ness, in declaration order.
QStringList fieldsOf(const ConnectionInfo &info) {
    auto text = [](const QString &s) {
        // A null string prints as <null> and any other string in quotes, so an empty string ('')
        // and a null one compare unequal.
        return s.isNull() ? QStringLiteral("<null>") : QStringLiteral("'") + s + "'";
    };
    const ProxyInfo &p = info.proxy;
    return {text(info.address),
            QString::number(info.port),
            text(info.username),
            text(info.password),
            QString::number(p.use_proxy),
            QString::number(p.use_sys_proxy),
            text(p.proxy_ip),
            QString::number(p.proxy_port),
            text(p.proxy_username),
            text(p.proxy_password),
            text(p.proxy_host),
            text(p.proxy_domain),
            QString::number(p.active_auth),
            QString::number(p.has_proxy_password),
            QString::number(p.proxy_password_unchanged),
            text(info.otp),
            QString::number(info.ssl_allow_untrust),
            QString::number(info.renew_ssl_signature),
            QString::number(info.password_unchanged)};
}

// Each field gets a non-default value, so a field that clear or the queued copy misses shows up as
// a difference in fieldsOf.
ConnectionInfo filled() {
    ConnectionInfo info;
    info.address = QStringLiteral("nas.example");
    info.port = 5510;
    info.username = QStringLiteral("alice");
    info.password = QStringLiteral("pw");
    info.otp = QStringLiteral("123456");
    info.ssl_allow_untrust = true;
    info.renew_ssl_signature = true;
    info.proxy.use_proxy = true;
    info.proxy.use_sys_proxy = true;
    info.proxy.proxy_ip = QStringLiteral("192.0.2.3");
    info.proxy.proxy_port = 3128;
    info.proxy.proxy_username = QStringLiteral("bob");
    info.proxy.proxy_password = QStringLiteral("ppw");
    info.proxy.proxy_host = QStringLiteral("ws1");
    info.proxy.proxy_domain = QStringLiteral("CORP");
    info.proxy.active_auth = true;
    info.proxy.has_proxy_password = true;
    info.proxy.proxy_password_unchanged = true;
    info.password_unchanged = true;
    return info;
}

TEST(LinkRecords, ConstructedAndClearedAreEqualWithEmptyNotNullStrings) {
    // Nineteen entries in fieldsOf's order: numbers and flags are 0, and strings are empty but not
    // null.
    const QStringList expected = {"''", "0",  "''", "''", "0", "0",  "''", "0", "''", "''",
                                  "''", "''", "0",  "0",  "0", "''", "0",  "0", "0"};
    EXPECT_EQ(fieldsOf(ConnectionInfo()), expected);
    ConnectionInfo info = filled();
    info.clear();
    EXPECT_EQ(fieldsOf(info), expected) << "clearing includes the proxy part";
    // Clears the proxy part on its own, then compares it with a fresh record's proxy part by
    // placing it in a default-made holder.
    ProxyInfo proxy = filled().proxy;
    proxy.clear();
    ConnectionInfo withClearedProxy;
    withClearedProxy.proxy = proxy;
    EXPECT_EQ(fieldsOf(withClearedProxy), expected);
}

// The record travels as a copy through a queued connection of the hub, as
// the link wizard's request does between threads.
TEST(LinkRecords, CrossesThreadsWholeThroughTheHub) {
    GlobalConnecter *hub = GlobalConnecter::getInstance();
    QObject receiver;
    QStringList arrived;
    QThread *arrivedOn = nullptr;
    // The receiver lives on the test thread, so a signal emitted on another thread reaches this
    // lambda through a queued call, which carries its own copy of the record.
    QObject::connect(hub, &GlobalConnecter::sigConnectServer, &receiver,
                     [&](vaneui::ConnectionInfo info) {
                         arrived = fieldsOf(info);
                         arrivedOn = QThread::currentThread();
                     });

    QThread sender;
    QObject emitter;
    emitter.moveToThread(&sender);
    sender.start();
    // invokeMethod with a functor runs it in the context object's thread, so the emit happens on
    // the sender thread.
    QMetaObject::invokeMethod(&emitter, [hub] {
        ConnectionInfo info = filled();
        emit hub->sigConnectServer(info);
        info.clear(); // the queued copy is the caller's no longer
    });
    // waitFor spins the test thread's event loop, which is what delivers the queued call.
    ASSERT_TRUE(waitFor([&] { return !arrived.isEmpty(); }));
    sender.quit();
    sender.wait();
    EXPECT_EQ(arrivedOn, QThread::currentThread());
    EXPECT_EQ(arrived, fieldsOf(filled()));
    // The type is registered under the bare name ConnectionInfo, not the namespaced one.
    EXPECT_EQ(QMetaType::type("ConnectionInfo"), qMetaTypeId<vaneui::ConnectionInfo>());
}

} // namespace
} // namespace vaneuitest
