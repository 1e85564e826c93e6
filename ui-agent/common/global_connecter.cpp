#include "ui-agent/common/global_connecter.h"

#include <cstdint>

GlobalConnecter *GlobalConnecter::getInstance() {
    static GlobalConnecter instance;
    return &instance;
}

// The hub outlives every window: it never takes a parent. The meta types are
// registered here because main() reaches the hub before any worker thread
// exists, so they are known before the first queued signal copies them.
GlobalConnecter::GlobalConnecter(QObject *) : QObject(nullptr) {
    qRegisterMetaType<uint64_t>("uint64_t");
    qRegisterMetaType<PObject>("PObject");
    qRegisterMetaType<vaneui::ConnectionInfo>("ConnectionInfo");
    qRegisterMetaType<ServiceStatus>("ServiceStatus");
}
