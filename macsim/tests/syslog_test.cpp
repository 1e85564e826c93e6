/*
 * Checks that syslogWrite appends each message plus a newline to var/log/system.log under
 * HALCYRA_ROOT.
 */
#include "macsim/syslog.h"

#include "testing/support/temp_dir.h"

#include <gtest/gtest.h>

TEST(Syslog, AppendsOneLinePerRecordUnderTheRootCreatingFolders) {
    vanetest::TempDir root;
    vanetest::ScopedEnv env("HALCYRA_ROOT", root.path());
    macsim::syslogWrite(3, "service started");
    macsim::syslogWrite(3, "");
    // A trailing newline is kept and another one added, so an empty line follows.
    macsim::syslogWrite(5, "service stopped\n");
    EXPECT_EQ(vanetest::readFile(root.file("var/log/system.log")),
              "service started\n\nservice stopped\n\n");
}
