// Secrets in log text are masked before logs leave the Mac.
#include "log/log_redactor.h"

#include <gtest/gtest.h>

namespace {

TEST(LogRedactor, MasksValuesOfSecretKeysInEveryWrittenForm) {
    struct Case {
        const char *text;
        const char *expected;
    };
    const Case cases[] = {
        {"send {\"token\": \"abc\", \"a\": 1}", "send {\"token\": \"********\", \"a\": 1}"},
        {"auth password=hunter2 user=ada", "auth password=******** user=ada"},
        {"otp: 123456\n", "otp: ********\n"},
        {"proxy_password='p w'", "proxy_password='********'"},
        {"Token=XYZ;next", "Token=********;next"},
        // Only whole keys: other words and keys without a value stay.
        {"tokens=3 passwordless token", "tokens=3 passwordless token"},
        {"no secrets here\n", "no secrets here\n"},
        {"\"password\": \"unterminated", "\"password\": \"********\""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.expected, redactLogText(c.text)) << c.text;
    }
}

} // namespace
