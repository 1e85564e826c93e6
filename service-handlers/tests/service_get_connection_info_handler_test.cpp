#include "service-handlers/service_get_connection_info_handler.h"

#include "lib/connection/connection_info.h"
#include "lib/connection/connection_manager.h"
#include "lib/protocol/pobject.h"
#include "system-db/backup_data_manager.h"

#include <gtest/gtest.h>

namespace {

class ConnectionInfoHandlerTest : public ::testing::Test {
protected:
    void TearDown() override {
        ConnectionManager::getInstance().setConnectionInfo(ConnectionInfo(), ProxyInfo());
        BackupDataManager::getInstance()->setServiceData(BackupDataManager::TYPE_BOTH, 0,
                                                         PObject());
    }
};

TEST_F(ConnectionInfoHandlerTest, ALinkedMacGetsLinkProxyAndLoginStatusButNoStoredPassword) {
    ConnectionInfo link;
    link.server_name = "backupnas:5510";
    link.username = "alice";
    link.server_port = 5510;
    link.ssl_allow_untrust = true;
    ProxyInfo proxy;
    proxy.use_proxy = true;
    proxy.proxy_ip = "10.0.0.9";
    proxy.proxy_port = 3128;
    proxy.user_name = "proxyuser";
    proxy.password = "Proxy-secret-77";
    ConnectionManager::getInstance().setConnectionInfo(link, proxy);
    BackupDataManager::getInstance()->setServiceData(BackupDataManager::TYPE_SERVICE, 4097,
                                                     PObject());
    BackupDataManager::getInstance()->setServiceData(BackupDataManager::TYPE_AUTH, 4100,
                                                     PObject());

    PObject request;
    request["action"] = "get_connection_info";
    PObject reply;
    ASSERT_EQ(ServiceGetConnectionInfoHandler().handle(request, reply), 0);
    EXPECT_FALSE(reply["test_permission"].asBool());
    EXPECT_EQ(reply["connection"]["address"].asString(), "backupnas:5510");
    EXPECT_EQ(reply["connection"]["username"].asString(), "alice");
    EXPECT_EQ(reply["connection"]["port"].asInt64(), 5510);
    EXPECT_TRUE(reply["connection"]["ssl_allow_untrust"].asBool());
    EXPECT_TRUE(reply["proxy"]["use_proxy"].asBool());
    EXPECT_EQ(reply["proxy"]["proxy_ip"].asString(), "10.0.0.9");
    EXPECT_EQ(reply["proxy"]["proxy_username"].asString(), "proxyuser");
    EXPECT_EQ(reply["proxy"]["proxy_password"].asString(), "");
    EXPECT_TRUE(reply["proxy"]["has_proxy_password"].asBool());
    // The login status, not the service status.
    EXPECT_EQ(reply["status"].asInteger(), 4100u);
    EXPECT_EQ(reply.toJsonString().find("Proxy-secret-77"), std::string::npos);
}

} // namespace
