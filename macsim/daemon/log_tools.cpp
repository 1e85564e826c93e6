// The Mac's unified log as `log show` reads it. The simulated Mac records
// nothing in it: a window shows the header and the statistics of no entries,
// the way a quiet Mac shows a window in which nothing matched. Tests that want
// entries plant them as the tool's output with a fault.
#include "macsim/daemon/command_table.h"

#include <cctype>
#include <string>
#include <vector>

namespace macsimd {

namespace {

ToolResult fail(int status, const std::string &text) {
    ToolResult result;
    result.status = status;
    result.err = text;
    return result;
}

bool allDigits(const std::string &text, size_t from) {
    if (text.size() <= from) {
        return false;
    }
    for (size_t i = from; i < text.size(); ++i) {
        if (std::isdigit(static_cast<unsigned char>(text[i])) == 0) {
            return false;
        }
    }
    return true;
}

// "30m", "10m", "2h", "1d", "45s" or bare seconds.
bool isDuration(const std::string &text) {
    if (text.empty()) {
        return false;
    }
    const char unit = text.back();
    if (unit == 's' || unit == 'm' || unit == 'h' || unit == 'd') {
        return allDigits(text.substr(0, text.size() - 1), 0);
    }
    return allDigits(text, 0);
}

// log show [--predicate <filter>] [--last <duration>] [--start @<seconds>]
//          [--end @<seconds>]
ToolResult logTool(SimMac &, const std::vector<std::string> &args, bool &) {
    if (args.empty() || args[0] != "show") {
        return fail(64, "log: only \"log show\" is simulated\n");
    }
    std::string predicate;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string &option = args[i];
        if (option != "--predicate" && option != "--last" && option != "--start" &&
            option != "--end") {
            return fail(64, "log: show " + option + " is not simulated\n");
        }
        if (i + 1 >= args.size()) {
            return fail(64, "log: " + option + " needs a value\n");
        }
        const std::string &value = args[++i];
        if (option == "--predicate") {
            predicate = value;
        } else if (option == "--last" ? !isDuration(value)
                                      : value.empty() || value[0] != '@' || !allDigits(value, 1)) {
            return fail(64, "log: cannot parse " + option + " '" + value + "'\n");
        }
    }
    ToolResult result;
    if (!predicate.empty()) {
        result.out = "Filtering the log data using \"" + predicate + "\"\n";
    }
    result.out += "Skipping info and debug messages, pass --info and/or --debug to include.\n"
                  "Timestamp                       Thread     Type        Activity             "
                  "PID    TTL  \n"
                  "Log      - Default:          0, Info:                0, Debug:             0, "
                  "Error:          0, Fault:          0\n"
                  "Activity - Create:           0, Transition:          0, Actions:           0\n";
    return result;
}

} // namespace

void registerLogTools(CommandTable &table) {
    table.tools["log"] = logTool;
}

} // namespace macsimd
