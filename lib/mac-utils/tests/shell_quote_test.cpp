/*
 * Checks shell::quote and shell::rootProgramPaths against tables of input and expected output,
 * each failure printing the input it came from. The quoting table covers words left as they are,
 * the empty string and characters the shell would expand. The rooting tests set HALCYRA_ROOT for
 * the scope of each test through ScopedEnv. They then check which absolute program paths get the
 * root put in front and quoted, and which are left alone.
 */
#include "lib/mac-utils/shell_quote.h"

#include "testing/support/temp_dir.h"

#include <gtest/gtest.h>

namespace {

TEST(ShellQuote, QuotesOnlyWhatTheShellWouldInterpret) {
    // Each pair is input, expected output. Words of plain characters stay unquoted; anything else
    // is wrapped in single quotes. An inner quote closes the quoting, adds an escaped quote and
    // reopens it, so it's becomes 'it' then \' then 's'.
    const std::pair<const char *, const char *> cases[] = {
        {"disk2s1", "disk2s1"},
        {"/dev/disk4s1", "/dev/disk4s1"},
        {"", "''"},
        {"My Volume", "'My Volume'"},
        {"it's", "'it'\\''s'"},
        {"$(reboot)", "'$(reboot)'"},
        {"a=b", "'a=b'"},
        {"~", "'~'"},
        {"*", "'*'"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(shell::quote(c.first), c.second) << c.first;
    }
}

TEST(ShellQuote, RootsProgramPathsOnlyWhereACommandStarts) {
    // The root holds a space, so each rooted path must come back single-quoted to remain one word.
    vanetest::ScopedEnv env("HALCYRA_ROOT", "/sb x");
    const std::pair<const char *, const char *> cases[] = {
        {"/usr/sbin/diskutil list -plist 1>&1", "'/sb x/usr/sbin/diskutil' list -plist 1>&1"},
        // Arguments that are paths are not programs.
        {"diskutil info '/dev/disk2'", "diskutil info '/dev/disk2'"},
        {"/bin/ls /Library | /usr/bin/grep x && /bin/echo y; (/bin/true)",
         "'/sb x/bin/ls' /Library | '/sb x/usr/bin/grep' x && '/sb x/bin/echo' y; ('/sb "
         "x/bin/true')"},
        {"LANG=C /usr/bin/security find 2>/dev/null",
         "LANG=C '/sb x/usr/bin/security' find 2>/dev/null"},
        {"2>/dev/null /usr/bin/x", "2>/dev/null '/sb x/usr/bin/x'"},
        {"exec /usr/bin/x", "exec '/sb x/usr/bin/x'"},
        {"\"/Applications/Norvane Agent.app/Contents/MacOS/ctl\" 'a b'",
         "'/sb x/Applications/Norvane Agent.app/Contents/MacOS/ctl' 'a b'"},
        // Already under the root: left alone.
        {"'/sb x/usr/bin/x' y", "'/sb x/usr/bin/x' y"},
        // Expansions, globs and substitutions are never rewritten.
        {"$TOOL /usr/bin/x", "$TOOL /usr/bin/x"},
        {"/usr/bin/*x", "/usr/bin/*x"},
        {"echo $(/usr/bin/id) | /usr/bin/wc", "echo $(/usr/bin/id) | /usr/bin/wc"},
        {"/bin/cat <<EOF\n/bin/x\nEOF", "'/sb x/bin/cat' <<EOF\n/bin/x\nEOF"},
        {"echo 'unterminated /bin/x", "echo 'unterminated /bin/x"},
        {"# /bin/x\n/bin/y", "# /bin/x\n'/sb x/bin/y'"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(shell::rootProgramPaths(c.first), c.second) << c.first;
    }
}

TEST(ShellQuote, NoRootChangesNothing) {
    // An empty root must leave every line exactly as given.
    vanetest::ScopedEnv env("HALCYRA_ROOT", "");
    EXPECT_EQ(shell::rootProgramPaths("/usr/sbin/diskutil list | /usr/bin/grep x"),
              "/usr/sbin/diskutil list | /usr/bin/grep x");
}

} // namespace
