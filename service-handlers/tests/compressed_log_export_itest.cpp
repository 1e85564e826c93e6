// The log export of the real daemon in a simulated Mac masks what is inside
// the compressed logs of its log folder too, and leaves out one it cannot
// read, with a line that says so.
#include "lib/protocol/pobject.h"
#include "log/log_redactor.h"
#include "testing/support/daemon_process.h"
#include "testing/support/linked_daemon_test.h"
#include "testing/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

constexpr uid_t kCompressedExportUser = 501; // at the fixture Mac's console

class CompressedLogExportTest : public vanetest::LinkedDaemonTest {
protected:
    CompressedLogExportTest() : LinkedDaemonTest("Compressed-pw-7730") {}

    // Runs the gzip program as the Mac's rotation of the kernel request log
    // runs it: the library that masks checks neither its input nor output.
    static bool gzipTool(const std::string &arguments) {
        return std::system(("gzip " + arguments).c_str()) == 0;
    }
};

TEST_F(CompressedLogExportTest, ACompressedLogIsMaskedInsideOrLeftOut) {
    const std::string logs = host(kWorkingSpace) + "/log";
    fs::create_directories(logs);
    const std::string older =
        "Mar  1 10:00:00 +0000 [INFO] auth (12): login {\"username\": \"ada\", "
        "\"password\": \"Zipped-pw-1\"}\n"
        "Mar  1 10:00:01 +0000 [INFO] session (40): token=Zipped-tok-2 accepted\n"
        "Mar  1 10:00:02 +0000 [INFO] copy (5): volume disk1s1 copied\n";
    ASSERT_TRUE(vanetest::writeFile(logs + "/kernel_request_logger.txt_0", older));
    ASSERT_TRUE(gzipTool("'" + logs + "/kernel_request_logger.txt_0'"));
    // A damaged one: the gzip header, then bytes that are no stream.
    ASSERT_TRUE(vanetest::writeFile(logs + "/kernel_request_logger.txt_1.gz",
                                    std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10) +
                                        "password=Zipped-pw-3 in the clear"));
    startDaemon();

    const PObject reply =
        vanetest::askDaemon(R"({"action": "prepare_log_export"})", kCompressedExportUser);
    ASSERT_TRUE(reply["export_folder"].isString()) << reply.toString();
    const std::string copies = host(reply["export_folder"].asString()) + "/log";
    ASSERT_TRUE(gzipTool("-dc '" + copies + "/kernel_request_logger.txt_0.gz' > '" +
                         m_dir.file("unpacked") + "'"))
        << "not one whole gzip stream";
    const std::string copy = vanetest::readFile(m_dir.file("unpacked"));
    EXPECT_TRUE(copy == redactLogText(older)) << copy;
    for (const char *secret : {"Zipped-pw-1", "Zipped-tok-2"}) {
        EXPECT_EQ(copy.find(secret), std::string::npos) << secret;
    }
    EXPECT_NE(copy.find("volume disk1s1 copied"), std::string::npos);

    EXPECT_FALSE(fs::exists(fs::symlink_status(copies + "/kernel_request_logger.txt_1.gz")));
    EXPECT_NE(daemonLog().find("'kernel_request_logger.txt_1.gz' is left out of the log export: "
                               "it cannot be read as gzip"),
              std::string::npos);
}

} // namespace
