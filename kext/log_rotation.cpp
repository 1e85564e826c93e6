/*
 * Shifts a log's gzip generations up by one through existence checks, rename, remove and a
 * templated gzip command. Each helper logs its own failure and returns, so rotation runs to the
 * end: stale suffixes go first, kept ones move from the highest suffix down so each rename lands
 * on a name already vacated, and the live file is handled last.
 */
#include "kext/log_rotation.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

#include "core/lib/log/logger.h"
#include "core/lib/path/path.h"
#include "lib/mac-utils/command_template.h"
#include "lib/mac-utils/executor.h"

namespace {

const char *const kComponent = "default_component";
const int kGenerations = 5;
// Generations a longer history once left behind are removed up to this suffix.
const int kLastStaleGeneration = 9;

// The normal form of the path, or empty when it has none.
std::string normal(const std::string &path) {
    // Normalisation may throw; the empty result then makes exists() false, so that generation is
    // skipped. No system call failed here, so EINVAL is logged as a fixed code.
    try {
        return vanenvk::Path::normalize(path).str();
    } catch (const std::exception &) {
        VANE_LOG(ERROR, kComponent, "access path '%s' fail, errno %d", path.c_str(), EINVAL);
        return "";
    }
}

bool exists(const std::string &path) {
    if (path.empty()) {
        return false;
    }
    if (::access(path.c_str(), F_OK) == 0) {
        return true;
    }
    // ENOENT is the usual case of a missing generation and is not logged.
    if (errno != ENOENT) {
        VANE_LOG(ERROR, kComponent, "access path '%s' fail, errno %d", path.c_str(), errno);
    }
    return false;
}

void compress(const std::string &path, Executor &executor) {
    VANE_LOG(INFO, kComponent, "compress file '%s'", path.c_str());
    std::string command;
    try {
        // A template that cannot be filled throws; the file then stays uncompressed and no .gz of
        // it exists for the later moves.
        command = CommandTemplate::getInstance().getFilledCommand("gzip", path);
    } catch (const std::invalid_argument &) {
        VANE_LOG(ERROR, kComponent, "gzip for file '%s' error", path.c_str());
        return;
    }
    if (executor.executeCmd(command, 1, 0, true, false).exitCode != 0) {
        VANE_LOG(ERROR, kComponent, "gzip for file '%s' error", path.c_str());
    }
}

void moveIfPresent(const std::string &from, const std::string &to) {
    if (exists(from) && std::rename(from.c_str(), to.c_str()) != 0) {
        VANE_LOG(ERROR, kComponent, "rename '%s' to '%s' fail, errno %d", from.c_str(), to.c_str(),
                 errno);
    }
}

} // namespace

void rotateLogGenerations(const std::string &path, Executor &executor) {
    const auto generation = [&path](int n, bool gz) {
        return normal(path + "_" + std::to_string(n) + (gz ? ".gz" : ""));
    };
    // With five generations this deletes suffixes 4 to 9, plain and .gz, so path_3.gz can take
    // suffix 4.
    for (int n = kGenerations - 1; n <= kLastStaleGeneration; ++n) {
        for (bool gz : {false, true}) {
            const std::string stale = generation(n, gz);
            if (exists(stale) && std::remove(stale.c_str()) != 0) {
                VANE_LOG(ERROR, kComponent, "remove '%s' fail, errno %d", stale.c_str(), errno);
            }
        }
    }
    // Descending from 3 to 0, path_n.gz moves to path_(n+1).gz only after that name was emptied by
    // the step before.
    for (int n = kGenerations - 2; n >= 0; --n) {
        const std::string leftover = generation(n, false);
        if (exists(leftover)) {
            compress(leftover, executor);
        }
        moveIfPresent(generation(n, true), generation(n + 1, true));
    }
    const std::string current = normal(path);
    if (exists(current)) {
        compress(current, executor);
        moveIfPresent(normal(path + ".gz"), generation(0, true));
    }
}
