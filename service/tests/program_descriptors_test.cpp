// Every way the daemon starts a program hands it the descriptors it means to
// and nothing else: not a link, log or cache file opened without
// close-on-exec, nor what the daemon was itself started with.
#include "lib/mac-utils/executor.h"
#include "lib/mac-utils/spawn_program.h"
#include "platform/mac/hidden_user.h"
#include "service/snapshot_cleanup.h"
#include "testing/support/child_descriptors.h"
#include "testing/support/child_process.h"
#include "testing/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>

namespace {

// What kListOwnDescriptors printed when started through spawnProgram or its
// fork-and-exec form.
std::string listedBySpawn(decltype(&spawning::spawnProgram) spawn) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return "no pipe";
    }
    char *const argv[] = {const_cast<char *>("sh"), const_cast<char *>("-c"),
                          const_cast<char *>(vanetest::kListOwnDescriptors), nullptr};
    spawning::Streams streams;
    streams.out = ends[1];
    streams.ownGroupAndDefaultSignals = true;
    const pid_t pid = spawn("/bin/sh", argv, nullptr, streams);
    ::close(ends[1]);
    const std::string listing = pid > 0 ? vanetest::readToEnd(ends[0]) : "not started";
    ::close(ends[0]);
    if (pid > 0) {
        vanetest::waitChild(pid);
    }
    return listing;
}

// The same listing printed by a task's script, which gets the script itself
// as descriptor 3 (a shell reads its script through it).
std::string listedByScript(const std::string &scriptFile) {
    vanetest::TempDir root;
    vanetest::ScopedEnv env("HALCYRA_ROOT", root.path());
    const std::string script = "/" + scriptFile;
    vanetest::writeFile(root.path() + script,
                        std::string("#!/bin/sh\n") + vanetest::kListOwnDescriptors + "\n");
    ::chmod((root.path() + script).c_str(), 0700);
    int exitCode = -1;
    const int result = executeBlockingScript(
        script, "/", "/listing", [] { return false; }, 20, exitCode);
    if (result != 0 || exitCode != 0) {
        return "script not run: " + std::to_string(result) + ", " + std::to_string(exitCode);
    }
    return vanetest::readFile(root.path() + "/listing");
}

TEST(ProgramStarts, AProgramGetsOnlyTheDescriptorsItIsGiven) {
    vanetest::TempDir folder;
    const vanetest::InheritableDescriptors held(folder.path());
    ASSERT_TRUE(held.ok());
    const std::string scriptFile = "list-descriptors.sh";

    struct Case {
        const char *name;
        std::function<std::string()> listing;
        std::map<int, std::string> given;
    };
    const Case cases[] = {
        {"spawned", [] { return listedBySpawn(&spawning::spawnProgram); }, {}},
        {"forked where the spawn cannot close them",
         [] { return listedBySpawn(&spawning::spawnProgramByFork); },
         {}},
        {"a command of the executor",
         [] {
             Executor executor;
             return executor.executeCmd(vanetest::kListOwnDescriptors, 1, 0, false, false).output;
         },
         {}},
        {"a check of the hidden user",
         [] {
             return hidden_user::runProgram({"/bin/sh", "-c", vanetest::kListOwnDescriptors})
                 .output;
         },
         {}},
        {"a task's script", [&] { return listedByScript(scriptFile); }, {{3, "/" + scriptFile}}},
    };
    for (const Case &c : cases) {
        const std::string listing = c.listing();
        std::map<int, std::string> found = vanetest::descriptorsAboveStandard(listing);
        // The script's path is the sandbox's, which is gone by now.
        for (auto &entry : found) {
            const size_t name = entry.second.rfind("/" + scriptFile);
            if (name != std::string::npos) {
                entry.second = entry.second.substr(name);
            }
        }
        EXPECT_EQ(found, c.given) << c.name << ":\n" << listing;
    }
}

} // namespace
