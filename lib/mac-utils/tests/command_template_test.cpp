/*
 * Tests the command table of CommandTemplate through its shared getInstance object. The tests
 * cover exact expansions of a sample of keys and a sweep of every key with placeholder arguments.
 * They check that each value is quoted so it stays one shell word, how multi-word slots expand,
 * which arguments are rejected, how user names are validated, and that long results come back
 * untruncated. Every fill goes through a const reference to the table, so the tests do not depend
 * on the order in which they run.
 */
#include "lib/mac-utils/command_template.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

// Returns a const reference, so only const members of the shared instance can be used by the
// tests.
const CommandTemplate &table() {
    return CommandTemplate::getInstance();
}

TEST(CommandTemplate, FillsTheKnownCommandLines) {
    const CommandTemplate &t = table();
    EXPECT_EQ(t.getFilledCommand("list-disk"), "diskutil list -plist");
    // Here the disk name lands in a slot the template wraps in single quotes.
    EXPECT_EQ(t.getFilledCommand("get-disk-info", "disk2s1"), "diskutil info -plist 'disk2s1'");
    // The expected line keeps the template's leading space exactly.
    EXPECT_EQ(t.getFilledCommand("partition-disk", "disk5", "GPT"),
              " diskutil partitionDisk disk5 GPT");
    EXPECT_EQ(t.getFilledCommand("asr-from-to", "/dev/disk4s1", "/dev/disk5s1", "a", "b"),
              "asr restore --source '/dev/disk4s1' --target '/dev/disk5s1' --fromSnapshot 'a' "
              "--toSnapshot 'b' --erase --noprompt --puppetstring --no-bless "
              "--no-personalization");
    EXPECT_EQ(t.getFilledCommand("log-show-with-filter", "1700000000", "1700000600"),
              "log show --start '@1700000000' --end '@1700000600' | grep -v "
              "'diskarbitrationd.*private'| grep -e 'disk' -e 'kernel'");
    // The numbers are passed as unsigned long long and appear bare in the result.
    EXPECT_EQ(t.getFilledCommand("create-file", "/tmp/f", 4096ULL, 16ULL),
              "dd if=/dev/zero of='/tmp/f' bs=4096 count=16");
    EXPECT_EQ(t.getFilledCommand("set-time-machine-flag", "alice", 1),
              "sudo -H -u 'alice' bash -c 'defaults write com.apple.TimeMachine "
              "DoNotOfferNewDisksForBackup -int 1'");
    EXPECT_EQ(t.getFilledCommand("open-migration-assistant"),
              "open \"/System/Applications/Utilities/Migration Assistant.app\"");
    EXPECT_EQ(t.getFilledCommand("log-show-shutdown-cause"),
              "log show --predicate 'eventMessage contains \"Previous shutdown cause\"' --last "
              "30m");
    EXPECT_EQ(t.getFilledCommand("zprint"), "zprint | grep halcyra");
}

TEST(CommandTemplate, EveryTemplateFillsWithPlainValues) {
    // Each of the 54 keys with as many plain arguments as it takes; a typo in
    // the table (a stray conversion, an unbalanced quote) shows up here.
    struct Row {
        const char *key;
        // Number of string arguments the key takes, passed as "v1", "v2" and so on.
        int texts;
        // Number of numeric arguments that follow the strings; their values do not matter to the
        // checks.
        int numbers;
    };
    const Row rows[] = {
        {"attach-img", 1, 0},
        {"detach-img", 1, 0},
        {"hdiutil-attach", 1, 0},
        {"hdiutil-detach", 1, 0},
        {"create-image", 3, 0},
        {"attach-image", 1, 0},
        {"mount", 0, 0},
        {"mount-disk", 1, 0},
        {"mount-disk-with-mountpoint", 2, 0},
        {"unmount", 1, 0},
        {"unmount-disk", 1, 0},
        {"force-unmount", 1, 0},
        {"force-unmount-disk", 1, 0},
        {"eject-disk", 1, 0},
        {"format-disk", 2, 0},
        {"get-disk-info", 1, 0},
        {"enable-ownership", 1, 0},
        {"list-disk", 0, 0},
        {"list-one-disk", 1, 0},
        {"add-volume", 2, 0},
        {"delete-volume", 1, 0},
        {"partition-disk", 2, 0},
        {"list-apfs-disk", 0, 0},
        {"create-container", 1, 0},
        {"list-apfs-vg", 0, 0},
        {"list-one-apfs-vg", 1, 0},
        {"list-one-apfs-disk", 1, 0},
        {"list-snapshots", 1, 0},
        {"log-show-with-filter", 2, 0},
        {"log-show-shutdown-cause", 0, 0},
        {"log-show-service-crash", 0, 0},
        {"log-show-service-kill", 0, 0},
        {"list-panic-diag-files", 0, 0},
        {"list-daemon-diag-files", 0, 0},
        {"gzip", 1, 0},
        {"fsck", 1, 0},
        {"fsck_quick", 1, 0},
        {"fsck_no_snapshot", 1, 0},
        {"get-boot", 0, 0},
        {"lsof-volume", 1, 0},
        {"rsync-folder", 2, 0},
        {"get-disk-usage", 1, 0},
        {"asr", 2, 0},
        {"asr-to", 3, 0},
        {"asr-from-to", 4, 0},
        {"create-file", 1, 2},
        {"get-login-user", 0, 0},
        {"get-time-machine-flag", 1, 0},
        {"set-time-machine-flag", 1, 1},
        {"disable-spotlight", 1, 0},
        {"disable-tmutil-volume", 1, 0},
        {"open-migration-assistant", 0, 0},
        {"monitor-specified-process", 1, 0},
        {"zprint", 0, 0},
    };
    // Checks only the number of rows, not that each row names a key that exists in the table.
    ASSERT_EQ(sizeof(rows) / sizeof(rows[0]), 54u);
    for (const Row &row : rows) {
        std::string filled;
        // Encodes the argument shape as texts*10+numbers, e.g. one string and two numbers give 12;
        // a shape with no case fails the test for that key.
        switch (row.texts * 10 + row.numbers) {
        case 0:
            filled = table().getFilledCommand(row.key);
            break;
        case 10:
            filled = table().getFilledCommand(row.key, "v1");
            break;
        case 11:
            // An int for a single number and unsigned long long for a pair, the same argument
            // types the first test uses for these keys.
            filled = table().getFilledCommand(row.key, "v1", 7);
            break;
        case 12:
            filled = table().getFilledCommand(row.key, "v1", 7ULL, 8ULL);
            break;
        case 20:
            filled = table().getFilledCommand(row.key, "v1", "v2");
            break;
        case 30:
            filled = table().getFilledCommand(row.key, "v1", "v2", "v3");
            break;
        case 40:
            filled = table().getFilledCommand(row.key, "v1", "v2", "v3", "v4");
            break;
        default:
            FAIL() << row.key;
        }
        // No '%' may remain in any filled line, so a conversion left in a template is caught.
        EXPECT_EQ(filled.find('%'), std::string::npos) << row.key << ": " << filled;
        for (int k = 1; k <= row.texts; ++k) {
            // Each placeholder value must appear somewhere in the result, so no text argument is
            // dropped.
            EXPECT_NE(filled.find("v" + std::to_string(k)), std::string::npos) << row.key;
        }
        // Quotes of the template stay balanced.
        size_t singles = 0;
        for (char c : filled) {
            singles += c == '\'';
        }
        // An odd count of single quotes means an opened quote is never closed.
        EXPECT_EQ(singles % 2, 0u) << row.key << ": " << filled;
    }
}

TEST(CommandTemplate, ValuesAlwaysStayOneWord) {
    struct Case {
        const char *key;
        const char *value;
        const char *expected;
    };
    const Case cases[] = {
        // Quoted slot: the quote inside is closed, escaped and reopened.
        {"get-disk-info", "it's", "diskutil info -plist 'it'\\''s'"},
        // Unquoted slots take their own quotes when the value needs them.
        {"mount-disk", "My Volume", "diskutil mount 'My Volume'"},
        {"mount-disk", "$(reboot)", "diskutil mount '$(reboot)'"},
        {"mount-disk", "", "diskutil mount ''"},
        {"mount-disk", "disk2s1", "diskutil mount disk2s1"},
        {"mount-disk", "a=b", "diskutil mount 'a=b'"},
        // A quoted slot with fixed text around the value.
        {"lsof-volume", "x'; reboot; '", "lsof +f -- '/dev/x'\\''; reboot; '\\'''"},
    };
    for (const Case &c : cases) {
        // Each value is filled into a one-argument template and compared with the exact expected
        // line.
        EXPECT_EQ(table().getFilledCommand(c.key, c.value), c.expected) << c.key;
    }
}

TEST(CommandTemplate, SeveralWordsGoOnlyIntoUnquotedSlots) {
    using Words = CommandTemplate::Words;
    // A Words argument expands to several separately quoted words: "Data 2" gets quotes, while the
    // other words stay bare.
    EXPECT_EQ(table().getFilledCommand("partition-disk", Words{{"disk5", "GPT"}},
                                       Words{{"APFS", "Data 2", "1000B"}}),
              " diskutil partitionDisk disk5 GPT APFS 'Data 2' 1000B");
    // An empty Words adds nothing, leaving only the space before its slot.
    EXPECT_EQ(table().getFilledCommand("partition-disk", Words{{"disk5", "GPT"}}, Words{}),
              " diskutil partitionDisk disk5 GPT ");
    // The unmount template refuses a Words argument and throws std::invalid_argument.
    EXPECT_THROW(table().getFilledCommand("unmount", Words{{"a", "b"}}), std::invalid_argument);
}

TEST(CommandTemplate, RejectsWhatCannotBeFilledSafely) {
    // An unknown key throws std::out_of_range; too few arguments, a string where a number belongs,
    // an embedded null byte or a null pointer throw std::invalid_argument.
    EXPECT_THROW(table().getFilledCommand("no-such-template"), std::out_of_range);
    EXPECT_THROW(table().getFilledCommand("get-disk-info"), std::invalid_argument);
    EXPECT_THROW(table().getFilledCommand("create-file", "/tmp/f", "4096", "1"),
                 std::invalid_argument);
    EXPECT_THROW(table().getFilledCommand("get-disk-info", std::string("a\0b", 3)),
                 std::invalid_argument);
    EXPECT_THROW(table().getFilledCommand("get-disk-info", static_cast<const char *>(nullptr)),
                 std::invalid_argument);
}

TEST(CommandTemplate, UserSlotsTakeOnlyUserNames) {
    // Refused are empty names, names starting with #, - or ., and names with blanks, quotes, $ or
    // line breaks, by isValidUserName and by both templates that take a user.
    for (const char *bad : {"", "#0", "-u", ".hidden", "al ice", "bob'", "$(id)", "a\nb"}) {
        EXPECT_FALSE(CommandTemplate::isValidUserName(bad)) << bad;
        EXPECT_THROW(table().getFilledCommand("get-time-machine-flag", bad), std::invalid_argument)
            << bad;
        EXPECT_THROW(table().getFilledCommand("set-time-machine-flag", bad, 1),
                     std::invalid_argument)
            << bad;
    }
    // Underscores, dots and hyphens inside a name are accepted, and so is a leading underscore.
    for (const char *good : {"alice", "_mbsetupuser", "john.doe", "a-b_9"}) {
        EXPECT_TRUE(CommandTemplate::isValidUserName(good)) << good;
    }
    // An accepted name is placed in its slot inside single quotes.
    EXPECT_EQ(table().getFilledCommand("get-time-machine-flag", "john.doe"),
              "sudo -H -u 'john.doe' bash -c 'defaults read com.apple.TimeMachine "
              "DoNotOfferNewDisksForBackup'");
}

TEST(CommandTemplate, LongResultsComeBackWhole) {
    // "/Volumes/" plus 5000 characters is 5009, so the filled line is longer than 5000 characters
    // and must come back whole.
    const std::string longPath = "/Volumes/" + std::string(5000, 'p');
    const std::string line = table().getFilledCommand("asr", longPath.c_str(), "/dev/disk9");
    EXPECT_EQ(line, "asr restore --source '" + longPath +
                        "' --target '/dev/disk9' --erase --noprompt --puppetstring --no-bless "
                        "--no-personalization");
}

} // namespace
