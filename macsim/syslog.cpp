/*
 * Appends one line to the sandbox's system log file, opening and closing the file on each call.
 */
#include "macsim/syslog.h"

#include "macsim/host_root.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

namespace macsim {

void syslogWrite(int /*priority*/, const std::string &line) {
    const std::filesystem::path path = hostPath("/var/log/system.log");
    std::error_code ignored;
    // A failure here is not reported on its own; it shows up as open failing, and the line is then
    // dropped.
    std::filesystem::create_directories(path.parent_path(), ignored);
    // O_APPEND places each write at the current end even with several writers; 0644 applies only
    // when the file is created.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        return;
    }
    // One write per record, so lines of concurrent writers never interleave.
    const std::string record = line + "\n";
    const char *data = record.data();
    size_t left = record.size();
    while (left > 0) {
        // A short write continues with the rest; any error other than EINTR drops whatever is
        // left.
        ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        data += written;
        left -= static_cast<size_t>(written);
    }
    ::close(fd);
}

} // namespace macsim
