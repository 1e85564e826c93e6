#pragma once

// What the tests of the daemon link and the status poll share: a sandbox root
// for the socket and the service-status file, the daemon double, ui.log in a
// temporary folder, and worker objects on threads of their own as the client
// manager runs them.

#include "testing/daemon-double/daemon_double.h"
#include "testing/support/temp_dir.h"
#include "ui-agent/common/app_logger.h"
#include "ui-agent/common/global_connecter.h"
#include "ui-agent/common/service_status_manager.h"

#include <QCoreApplication>
#include <QObject>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>

namespace vaneuitest {

// Runs the object on a thread of its own; the object is deleted on that
// thread, then the thread ends.
template <class T> class OnThread {
public:
    OnThread() : m_object(new T) {
        m_object->moveToThread(&m_thread);
        QObject::connect(&m_thread, &QThread::finished, m_object, &QObject::deleteLater);
        m_thread.start();
    }
    ~OnThread() {
        m_thread.quit();
        m_thread.wait();
        // deleteLater of a finished thread runs when its loop ends.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    T *operator->() { return m_object; }
    T *get() { return m_object; }

private:
    QThread m_thread;
    T *m_object;
};

inline bool waitFor(const std::function<bool()> &done, int timeoutMs = 5000) {
    return QTest::qWaitFor(done, timeoutMs);
}

class DaemonLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        GlobalConnecter::getInstance();
        std::filesystem::create_directories(m_root.file("tmp"));
        AppLogger::Initialize(Logger::TYPE_FILE, logPath(), "", AppLogger::kRotateCount,
                              AppLogger::kSafetyScope);
        ServiceStatusManager *store = ServiceStatusManager::getInstance();
        store->clearConnectionInfo();
        store->setServiceStatus(0, PObject());
    }
    void TearDown() override { Logger::Destroy("DEFAULT"); }

    std::string logPath() const { return m_logDir.file("ui.log"); }
    std::string logText() const { return vanetest::readFile(logPath()); }

    void writeServiceStatus(const std::string &text) {
        const std::string folder = m_root.file("Library/Norvane/Halcyra/data");
        std::filesystem::create_directories(folder);
        vanetest::writeFile(folder + "/service-status", text);
    }

    vanetest::TempDir m_root;
    vanetest::ScopedEnv m_rootEnv{"HALCYRA_ROOT", m_root.path()};
    vanetest::TempDir m_logDir;
    vanetest::DaemonDouble m_daemon;
};

} // namespace vaneuitest
