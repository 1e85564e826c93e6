// The Mac's command-line tools in the sandbox: one program installed under
// each tool's path (diskutil, mount, df, bless, ...). It forwards its name
// and arguments to macsimd and prints the answer as the tool would.
#include "macsim/sim_link.h"

#include <json/writer.h>

#include <dirent.h>
#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

namespace {

void writeAll(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) {
            return;
        }
        done += static_cast<size_t>(n);
    }
}

// The process that started `pid`, or 0.
pid_t parentOf(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // "pid (name) state ppid ...": the name may hold spaces and parentheses.
    const size_t end = text.rfind(')');
    return end == std::string::npos ? 0 : std::atoi(text.c_str() + end + 4);
}

// Notes what this run was started with beyond the standard descriptors, when
// a test asks for it (see toolDescriptorRecordPath): before anything of ours
// is opened, so all it finds was inherited.
void recordStartDescriptors(const std::string &tool) {
    const int record =
        ::open(macsim::toolDescriptorRecordPath().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (record < 0) {
        return;
    }
    Json::Value line;
    line["tool"] = tool;
    line["pids"] = Json::arrayValue;
    for (pid_t pid = ::getpid(); pid > 0 && line["pids"].size() < 64; pid = parentOf(pid)) {
        line["pids"].append(pid);
    }
    line["descriptors"] = Json::arrayValue;
    if (DIR *listing = ::opendir("/proc/self/fd")) {
        while (const dirent *entry = ::readdir(listing)) {
            const int fd = std::atoi(entry->d_name);
            if (fd <= STDERR_FILENO || fd == record || fd == ::dirfd(listing)) {
                continue;
            }
            char target[4096];
            const std::string link = "/proc/self/fd/" + std::to_string(fd);
            const ssize_t size = ::readlink(link.c_str(), target, sizeof target);
            Json::Value descriptor;
            descriptor["fd"] = fd;
            descriptor["target"] = std::string(target, size > 0 ? size_t(size) : 0);
            line["descriptors"].append(descriptor);
        }
        ::closedir(listing);
    }
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    // One write, so that runs at the same time do not mix their lines.
    const std::string text = Json::writeString(writer, line) + "\n";
    (void)!::write(record, text.data(), text.size());
    ::close(record);
}

} // namespace

int main(int argc, char **argv) {
    const char *slash = std::strrchr(argv[0], '/');
    const std::string tool = slash != nullptr ? slash + 1 : argv[0];
    recordStartDescriptors(tool);
    Json::Value request;
    request["op"] = "run";
    request["tool"] = tool;
    request["args"] = Json::arrayValue;
    for (int i = 1; i < argc; ++i) {
        request["args"].append(argv[i]);
    }
    // Secrets reach the bundle tool on standard input, never in its arguments.
    if (tool == "nvqbackupservicectrl") {
        std::string input;
        char buffer[4096];
        ssize_t n = 0;
        while ((n = ::read(STDIN_FILENO, buffer, sizeof(buffer))) > 0) {
            input.append(buffer, static_cast<size_t>(n));
        }
        request["input"] = input;
    }
    // Output may come in pieces before the answer (asr's progress lines).
    request["stream"] = true;
    std::string error;
    const int fd = macsim::simConnect(error);
    Json::Value reply;
    if (fd < 0) {
        std::fprintf(stderr, "%s: %s\n", tool.c_str(), error.c_str());
        return 1;
    }
    // A refusal may come before our request is out: read it anyway.
    macsim::writeFrame(fd, request);
    for (;;) {
        if (!macsim::readFrame(fd, reply)) {
            std::fprintf(stderr, "%s: macsimd closed the connection\n", tool.c_str());
            return 1;
        }
        if (reply.isMember("refused")) {
            std::fprintf(stderr, "%s: refused by macsimd: %s\n", tool.c_str(),
                         reply["refused"].asString().c_str());
            return 1;
        }
        if (!reply["partial"].asBool()) {
            break;
        }
        writeAll(STDOUT_FILENO, reply["stdout"].asString());
    }
    ::close(fd);
    writeAll(STDOUT_FILENO, reply["stdout"].asString());
    writeAll(STDERR_FILENO, reply["stderr"].asString());
    return reply["status"].asInt();
}
