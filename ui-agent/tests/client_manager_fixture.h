#pragma once

// The client manager with its real windows, talking to the daemon double in a
// sandbox of its own. Ending the application is counted, not done.

#include "testing/support/gui/gui_test.h"
#include "ui-agent/client-manager/client_manager.h"
#include "ui-agent/common/str_table.h"
#include "ui-agent/tests/daemon_link_fixture.h"
#include "widgets/browser_settings.h"
#include "widgets/ui_path_manager.h"

#include <QApplication>
#include <QMessageBox>
#include <QUrl>

#include <memory>
#include <string>
#include <vector>

namespace vaneuitest {

class ClientManagerTest : public DaemonLinkTest {
protected:
    static void SetUpTestSuite() { StrTable::InitStrTable(); }

    void SetUp() override {
        DaemonLinkTest::SetUp();
        // The help window asks its service at once: a port nobody serves.
        BrowserSettings::setHelpServiceAddress(QUrl(QStringLiteral("http://127.0.0.1:9")));
        UIPathManager::getInstance().setPath(
            QStringLiteral("appdata_path"),
            QString::fromStdString(m_root.file("Library/Norvane/Halcyra")));
        std::filesystem::create_directories(m_root.file("Library/Norvane/Halcyra"));
        ASSERT_EQ(m_daemon.start(), 0);
    }

    void TearDown() override {
        m_manager.reset();
        // Replies and reports the workers sent before they ended are still
        // queued for the hub: delivered now, they cannot reach the next test.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QApplication::setQuitOnLastWindowClosed(true);
        BrowserSettings::reset();
        DaemonLinkTest::TearDown();
    }

    ClientManager &manager() {
        if (!m_manager) {
            m_manager = std::make_unique<ClientManager>();
            m_manager->setQuitHandler([this] { ++m_quits; });
        }
        return *m_manager;
    }

    // Every request of one action (for "redirect", of one sub-action) so far.
    std::vector<PObject> requestsOf(const std::string &action,
                                    const std::string &subaction = std::string()) const {
        std::vector<PObject> found;
        for (const PObject &request : m_daemon.requests()) {
            if (request["action"].asString() != action) {
                continue;
            }
            if (!subaction.empty() && request["content"]["subaction"].asString() != subaction) {
                continue;
            }
            found.push_back(request);
        }
        return found;
    }

    bool waitForRequestsOf(size_t n, const std::string &action,
                           const std::string &subaction = std::string(), int timeoutMs = 5000) {
        return waitFor([&] { return requestsOf(action, subaction).size() >= n; }, timeoutMs);
    }

    static PObject linkedReply() {
        PObject reply;
        reply["connection"]["address"] = "10.0.0.5";
        reply["connection"]["username"] = "alice";
        reply["connection"]["port"] = 5510;
        reply["connection"]["ssl_allow_untrust"] = false;
        reply["proxy"]["use_proxy"] = false;
        return reply;
    }

    // A linked manager whose poll runs against the double's status script.
    void link() {
        vanetest::DaemonDouble::StatusScript status;
        status.newLogsPerPoll = 0;
        m_daemon.setStatusScript(status);
        // Once for this request, once for the icon's first one if it comes.
        for (int i = 0; i < 2; ++i) {
            m_daemon.script("get_connection_info",
                            vanetest::DaemonDouble::Reply::of(linkedReply()));
        }
        manager().slotGetConnectionInfo();
        ASSERT_TRUE(waitFor([&] { return manager().isPolling(); }));
    }

    vanegui::MessageCapture m_messages;
    std::unique_ptr<ClientManager> m_manager;
    int m_quits = 0;
};

inline bool isMessageBox(QWidget *w) {
    return dynamic_cast<QMessageBox *>(w) != nullptr;
}

} // namespace vaneuitest
