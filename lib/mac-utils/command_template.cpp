/*
 * Holds the table of shell command lines under short keys and fills a template's conversions from
 * typed arguments, so that each value lands as exactly one shell word. fill walks the template
 * once and tracks whether it is inside single quotes, double quotes or neither. It escapes each
 * value for the quoting in force at its slot: shell::quote outside quotes, and only the escapes
 * those quotes need inside them. Slots listed in kUserSlots must also hold a valid user name.
 * getInstance builds the table once, and getFilledCommand looks a key up and passes its template
 * to fill.
 */
#include "lib/mac-utils/command_template.h"

#include "lib/mac-utils/shell_quote.h"

#include <cstring>
#include <stdexcept>

namespace {

// Slots that name a user account, by key and argument position. sudo reads
// "#<number>" as a user id and a leading "-" as an option, so only plain
// names may go there.
struct UserSlot {
    const char *key;
    size_t index;
};
// Both entries mean the first argument of that template, which is the '%s' after "sudo -u".
const UserSlot kUserSlots[] = {{"get-time-machine-flag", 0}, {"set-time-machine-flag", 0}};

// Matches on both key and argument position, so a user name in any other slot or template is not
// checked.
bool isUserSlot(const std::string &key, size_t index) {
    for (const UserSlot &slot : kUserSlots) {
        if (key == slot.key && index == slot.index) {
            return true;
        }
    }
    return false;
}

// magnitude holds the value cast to unsigned, so for a negative number 0 - magnitude is its
// absolute value: -5 is stored as 2^64-5, and 0 - (2^64-5) gives 5, printed as "-5".
std::string numberText(bool negative, unsigned long long magnitude) {
    if (!negative) {
        return std::to_string(magnitude);
    }
    return "-" + std::to_string(0ULL - magnitude);
}

} // namespace

// The null check must come before the assignment, because building a std::string from a null
// pointer is undefined behaviour.
CommandTemplate::Argument::Argument(const char *text) : m_kind(Kind::Text) {
    if (text == nullptr) {
        throw std::invalid_argument("command argument is a null pointer");
    }
    m_text = text;
}

CommandTemplate &CommandTemplate::getInstance() {
    // A function-local static is built once, on first call, and the language makes that first
    // build thread-safe.
    static CommandTemplate instance;
    return instance;
}

// emplace keeps the first template if a key repeats, so each key in rows must be unique for its
// template to be reachable.
CommandTemplate::CommandTemplate() {
    static const std::pair<const char *, const char *> rows[] = {
        {"attach-img", "hdiutil attach -plist '%s' -nobrowse"},
        {"detach-img", "hdiutil detach '%s'"},
        {"hdiutil-attach",
         "hdiutil attach -imagekey diskimage-class=CRawDiskImage -nomount '%s' -plist"},
        {"hdiutil-detach", "hdiutil detach -force '%s'"},
        {"create-image",
         "hdiutil create -size %s -volname '%s' -layout ISOCD -fs HFS+ -type UDTO -ov '%s'"},
        {"attach-image", "hdiutil attach -kernel -readwrite -plist '%s'"},
        {"mount", "mount"},
        {"mount-disk", "diskutil mount %s"},
        {"mount-disk-with-mountpoint", "diskutil mount -mountPoint '%s' %s"},
        {"unmount", "diskutil unmount '%s'"},
        {"unmount-disk", "diskutil unmountDisk '%s'"},
        {"force-unmount", "diskutil unmount force '%s'"},
        {"force-unmount-disk", "diskutil unmountDisk force '%s'"},
        {"eject-disk", "diskutil eject '%s'"},
        {"format-disk", "diskutil eraseDisk JHFS+ '%s' %s"},
        {"get-disk-info", "diskutil info -plist '%s'"},
        {"enable-ownership", "diskutil enableOwnership '%s'"},
        {"list-disk", "diskutil list -plist"},
        {"list-one-disk", "diskutil list -plist '%s'"},
        {"add-volume", "diskutil apfs addVolume '%s' APFS '%s'"},
        {"delete-volume", "diskutil apfs deleteVolume '%s'"},
        {"rename-volume", "diskutil rename '%s' '%s'"},
        {"partition-disk", " diskutil partitionDisk %s %s"},
        {"list-apfs-disk", "diskutil apfs list -plist"},
        {"create-container", "diskutil apfs createContainer '%s'"},
        {"list-apfs-vg", "diskutil apfs listvolumegroups -plist"},
        {"list-one-apfs-vg", "diskutil apfs listvolumegroups -plist '%s'"},
        {"list-one-apfs-disk", "diskutil apfs list -plist '%s'"},
        {"list-snapshots", "diskutil apfs listSnapshots -plist '%s'"},
        {"log-show-with-filter", "log show --start '@%s' --end '@%s' | grep -v "
                                 "'diskarbitrationd.*private'| grep -e 'disk' -e 'kernel'"},
        {"log-show-shutdown-cause",
         "log show --predicate 'eventMessage contains \"Previous shutdown cause\"' --last 30m"},
        {"log-show-service-crash", "log show --last 10m | grep 'crash' | grep 'norvane-backupd'"},
        {"log-show-service-kill", "log show --last 10m | grep 'norvane-backupd' | grep 'PID'"},
        {"list-panic-diag-files", "ls /Library/Logs/DiagnosticReports/*.panic"},
        {"list-daemon-diag-files", "ls /Library/Logs/DiagnosticReports/norvane-backupd*"},
        {"gzip", "gzip -f '%s'"},
        {"fsck", "fsck_apfs -ln '%s'"},
        {"fsck_quick", "fsck_apfs -lnq '%s'"},
        {"fsck_no_snapshot", "fsck_apfs -lnS '%s'"},
        {"get-boot", "bless --getBoot"},
        {"lsof-volume", "lsof +f -- '/dev/%s'"},
        {"rsync-folder", "rsync -a '%s/' '%s'"},
        {"get-disk-usage", "du -s '%s'"},
        {"asr", "asr restore --source '%s' --target '%s' --erase --noprompt --puppetstring "
                "--no-bless --no-personalization"},
        {"asr-to", "asr restore --source '%s' --target '%s' --toSnapshot '%s' --erase --noprompt "
                   "--puppetstring --no-bless --no-personalization"},
        {"asr-from-to", "asr restore --source '%s' --target '%s' --fromSnapshot '%s' --toSnapshot "
                        "'%s' --erase --noprompt --puppetstring --no-bless --no-personalization"},
        {"create-file", "dd if=/dev/zero of='%s' bs=%llu count=%llu"},
        {"get-login-user", "last | grep 'logged in' | cut -d ' ' -f1 | sort | uniq"},
        {"get-time-machine-flag", "sudo -H -u '%s' bash -c 'defaults read com.apple.TimeMachine "
                                  "DoNotOfferNewDisksForBackup'"},
        {"set-time-machine-flag", "sudo -H -u '%s' bash -c 'defaults write com.apple.TimeMachine "
                                  "DoNotOfferNewDisksForBackup -int %d'"},
        {"disable-spotlight", "mdutil -i off -d '%s'"},
        {"disable-tmutil-volume", "tmutil addexclusion -v '%s'"},
        {"open-migration-assistant",
         "open \"/System/Applications/Utilities/Migration Assistant.app\""},
        {"monitor-specified-process", "ps aux | grep '%s' | grep -v grep"},
        {"zprint", "zprint | grep halcyra"},
    };
    m_templates.max_load_factor(1.0f);
    for (const auto &row : rows) {
        m_templates.emplace(row.first, row.second);
    }
}

// For example, "_admin" and "john.doe" pass, while ".hidden", "-u", "bob smith" and "" fail. The
// leading "-" rule keeps sudo from reading the name as an option, and "#" is rejected along with
// every other character outside the list.
bool CommandTemplate::isValidUserName(const std::string &name) {
    if (name.empty() || name.size() > 255 || name[0] == '-' || name[0] == '.') {
        return false;
    }
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
        if (!ok) {
            return false;
        }
    }
    return true;
}

// Reads format left to right and copies literal characters as they are. next counts the arguments
// used so far; it is also the index that isUserSlot checks. Arguments beyond the last conversion
// are left unused.
std::string CommandTemplate::fill(const std::string &key, const std::string &format,
                                  const std::vector<Argument> &args) {
    std::string out;
    out.reserve(format.size() + 64);
    size_t next = 0;
    // The quoting in force at this point of the template: 0, '\'' or '"'.
    char quoting = 0;
    const size_t n = format.size();
    for (size_t i = 0; i < n; ++i) {
        const char c = format[i];
        if (c != '%') {
            // Quote characters are tracked but still copied to the output below. A quote of the
            // other kind inside a quoted run is plain text, so "'" inside double quotes does not
            // change the state.
            if (quoting == 0 && (c == '\'' || c == '"')) {
                quoting = c;
            } else if (quoting == c) {
                quoting = 0;
            } else if (c == '\\' && quoting != '\'' && i + 1 < n) {
                out += c;
                out += format[++i];
                continue;
            }
            out += c;
            continue;
        }
        // "%%" yields a literal percent sign and uses no argument.
        if (i + 1 < n && format[i + 1] == '%') {
            out += '%';
            ++i;
            continue;
        }
        // Length modifiers, then the conversion.
        size_t j = i + 1;
        // Any run of l, h and z is skipped, so %llu, %zu and %d all reduce to their final letter.
        while (j < n && (format[j] == 'l' || format[j] == 'h' || format[j] == 'z')) {
            ++j;
        }
        // A conversion other than s, d, i or u, or a lone "%" at the very end, throws instead of
        // emitting text the shell might misread.
        if (j >= n || std::strchr("sdiu", format[j]) == nullptr) {
            throw std::invalid_argument("unsupported conversion in command template " + key);
        }
        const char conversion = format[j];
        i = j;
        if (next >= args.size()) {
            throw std::invalid_argument("missing argument for command template " + key);
        }
        const size_t index = next++;
        const Argument &arg = args[index];
        // Numeric conversions accept only Number arguments. %u ignores the sign, so -1 would print
        // as 18446744073709551615.
        if (conversion != 's') {
            if (arg.m_kind != Argument::Kind::Number) {
                throw std::invalid_argument("command template " + key + " expects a number");
            }
            out += numberText(conversion != 'u' && arg.m_negative, arg.m_number);
            continue;
        }
        // A word list is only allowed where the template has no quotes of its own. Each item is
        // quoted on its own and joined with single spaces, so {"disk2", "GPT"} becomes two words.
        // An empty list adds nothing.
        if (arg.m_kind == Argument::Kind::WordList) {
            if (quoting != 0) {
                throw std::invalid_argument("command template " + key +
                                            " takes one word in a quoted slot");
            }
            bool first = true;
            for (const std::string &word : arg.m_words) {
                if (word.find('\0') != std::string::npos) {
                    throw std::invalid_argument("command argument holds a NUL byte");
                }
                if (!first) {
                    out += ' ';
                }
                out += shell::quote(word);
                first = false;
            }
            continue;
        }
        // A number given for %s is written as its decimal text and then checked and quoted like
        // any other text.
        const std::string text = arg.m_kind == Argument::Kind::Number
                                     ? numberText(arg.m_negative, arg.m_number)
                                     : arg.m_text;
        if (text.find('\0') != std::string::npos) {
            throw std::invalid_argument("command argument holds a NUL byte");
        }
        if (isUserSlot(key, index) && !isValidUserName(text)) {
            throw std::invalid_argument("not a user name for command template " + key);
        }
        // Inside single quotes nothing is special except the quote itself. There, a' becomes a'\''
        // (close, escaped quote, reopen), so "it's" in "unmount '%s'" yields unmount 'it'\''s'.
        if (quoting == 0) {
            out += shell::quote(text);
        } else if (quoting == '\'') {
            for (char t : text) {
                if (t == '\'') {
                    out += "'\\''";
                } else {
                    out += t;
                }
            }
        } else {
            // Inside double quotes the shell still reads backslash, double quote, dollar and
            // backtick, so only those four get a backslash.
            for (char t : text) {
                if (t == '\\' || t == '"' || t == '$' || t == '`') {
                    out += '\\';
                }
                out += t;
            }
        }
    }
    return out;
}
