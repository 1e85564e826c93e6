#pragma once

// A system database, an activity log and the server double of the test's own,
// with the link pointed at the double, and the logs the steps wrote.

#include "event-handlers/running-task/tests/job_test_support.h"

#include "lib/channel/channel.h"
#include "lib/connection/connection_manager.h"
#include "log/upload_log_manager.h"
#include "macsim/clock.h"
#include "system-db/backup_data_manager.h"
#include "testing/server/server_double.h"
#include "testing/support/test_certificates.h"

#include <json/reader.h>
#include <json/value.h>

#include <list>
#include <sstream>
#include <utility>
#include <vector>

namespace jobtest {

// One log entry: its type and its arguments.
typedef std::pair<int, Json::Value> Entry;

inline Json::Value parsed(const std::string &text) {
    Json::Value value;
    Json::CharReaderBuilder reader;
    std::string errors;
    std::istringstream in(text);
    // Parse errors are not reported; default reader settings are used.
    Json::parseFromStream(reader, in, &value, &errors);
    return value;
}

// Running-task logs queued for upload since the last call.
inline std::vector<Entry> takeQueuedTaskLogs() {
    std::list<LogData> logs;
    // Takes at most 10000 entries in one call.
    UploadLogManager::getInstance()->getUploadResultDetailLog(logs, 10000);
    std::vector<Entry> out;
    for (const LogData &log : logs)
        out.emplace_back(static_cast<int>(log.type), parsed(log.event));
    return out;
}

class ServerJobTest : public JobDbTest {
protected:
    void SetUp() override {
        JobDbTest::SetUp();
        // Channel verification uses the CA file made for this test.
        Channel::SetVerifyCAPath(m_certs.caFile);
        BackupDataManager *state = BackupDataManager::getInstance();
        state->setToken("tok-step-secret");
        state->setDisconnected(false);
        state->setServiceAbort(false, ABORT_REASON_NONE);
        ConnectionInfo info;
        // server_name matches the name the certificates were made for, while the connection itself
        // goes to 127.0.0.1.
        info.server_name = "backup.test";
        info.server_ip = "127.0.0.1";
        info.server_port = m_server.port();
        info.qv_id = "server-double";
        ConnectionManager::getInstance().setConnectionInfo(info, ProxyInfo());
        // Clears queued upload logs so takeTaskLogs sees only this test's entries.
        UploadLogManager::getInstance()->clear();
    }
    void TearDown() override {
        ConnectionManager::getInstance().clearConnectionInfo();
        BackupDataManager *state = BackupDataManager::getInstance();
        state->setToken("");
        state->setServiceAbort(false, ABORT_REASON_NONE);
        state->clearAllTaskInfos();
        UploadLogManager::getInstance()->clear();
        JobDbTest::TearDown();
    }

    static std::vector<Entry> takeTaskLogs() { return takeQueuedTaskLogs(); }
    // Types of the entries of the local log, oldest first.
    static std::vector<int> localLogTypes() {
        std::vector<int> types;
        for (const LogData &log : activityLogs())
            types.push_back(static_cast<int>(log.type));
        return types;
    }

    // A reply whose answer is the double's error answer with the given code and the message
    // "refused".
    static vanetest::ServerDouble::Reply refusal(int code) {
        vanetest::ServerDouble::Reply reply;
        reply.answer = vanetest::ServerDouble::errorAnswer(code, "refused");
        return reply;
    }

    macsim::ScopedFakeClock m_clock;
    // Declaration order matters: m_certs is built in m_dir's folder, and m_server is built from
    // m_certs' files.
    vanetest::TestCertificates m_certs =
        vanetest::TestCertificates::make(m_dir.path(), "backup.test", {"backup.test"});
    vanetest::ServerDouble m_server{m_certs.certFile, m_certs.keyFile};
};

} // namespace jobtest
