// Runs the backup server double by hand or under a test: vane-server-double DIR
// [alive=SECONDS] [qv_id=ID] [account=USER:PASSWORD[:OTP]] [confirm=USER]
// [journal=FILE] [long_poll_ms=MS]. confirm= makes the account's "auth" ask
// for "confirm_auth" with a task template and a device record. Makes a test
// certificate authority and server certificate in DIR, prints the port and
// the CA file, then serves until standard input closes. Lines on standard
// input change it while it runs: "go down", "come back", "raise has_event",
// "cert CERTFILE KEYFILE", "list volumes" (asks the linked agent for its
// volumes, as the server's folder browser does, and prints one "volume NAME
// PATH exclude_reason=N is_system_drive=0|1" line per volume it answers
// within 30 s), "restore
// SOURCE DESTINATION" (a running restore task of the tree below SOURCE into
// the Mac's folder DESTINATION; once the agent asked whether it is complete,
// ends the running task with that result and prints "restored N of M items",
// or "no answer" after 120 s), "task ID UUID NAME" (a backup task of the
// Mac's system volumes, run on request inside a backup window open at every
// hour, whose versions the server finds complete), "backup" (runs the next backup the agent
// registered, as the server does; once the agent asked whether its version is
// complete, ends the running task with that result, prints "version V (base B) of task T: STATUS, N
// bytes written, M read" and makes that version the base of the next, or "no backup" / "no
// answer"), "compare ROLE FILE" (prints per committed image whether the
// region of its volume of that role, as the image's container superblock
// places it, holds FILE's bytes: a line ending "matches", else one saying how
// it differs; then an "image store: violation ..." line per breach of the
// stream); each is answered "ok" or "unknown command".
#include "macsim/sim_disk_layout.h"
#include "testing/server/image_store.h"
#include "testing/server/image_volume.h"
#include "testing/server/server_double.h"
#include "testing/support/test_certificates.h"

#include <json/value.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Waits until the journal holds a request the predicate accepts.
bool awaitRequest(const vanetest::ServerDouble &server, std::chrono::seconds patience,
                  const std::function<bool(const PObject &)> &accept) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < deadline) {
        for (const auto &received : server.journal()) {
            if (accept(received.request)) {
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// The schedule of the demonstration's tasks, as the server writes it: run
// only on request, inside a backup window that allows every hour of the week.
std::string demoSchedule() {
    Json::Value schedule;
    schedule["schedule_setting_type"] = 1;
    schedule["enable_backup_window"] = true;
    schedule["backup_window"] = std::string(7 * 24, '1');
    return schedule.toStyledString();
}

void restoreTree(vanetest::ServerDouble &server, std::vector<PObject> tasks,
                 const std::string &source, const std::string &destination) {
    static unsigned long long nextId = 7001;
    const unsigned long long runningTaskId = nextId++;
    unsigned long long items = 0;
    unsigned long long bytes = 0;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(source)) {
        ++items;
        if (entry.is_regular_file()) {
            bytes += entry.file_size();
        }
    }
    vanetest::RestoreSource::Script script;
    script.runningTaskId = runningTaskId;
    script.sourceFolder = source;
    script.destination = destination + "/";
    script.chunkSize = 4 * 1024 * 1024;
    script.compression = true;
    server.restoreSource().setScript(script);

    // The agent learns the backup task first: a restore names its task.
    PObject task;
    task["task_uuid"] = "restore-demo-task";
    task["id"] = 7;
    task["name"] = "Restore demo";
    task["sched_content"] = demoSchedule();
    tasks.push_back(task);
    server.setTasks(tasks);
    const auto taskRequests = [&] {
        size_t count = 0;
        for (const auto &received : server.journal()) {
            count += received.request["action"].asString() == "get_task" ? 1 : 0;
        }
        return count;
    };
    const size_t asked = taskRequests();
    PObject changed;
    changed["action"] = "change_task";
    changed["id"] = runningTaskId * 10;
    server.raiseHasEvent({changed});
    // It asks for the tasks; what it stores then is there before the
    // running task is asked for below.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (taskRequests() <= asked && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));

    PObject element;
    element["id"] = runningTaskId;
    element["type"] = 1;
    element["device_id"] = 1;
    element["task_id"] = 7;
    element["version_id"] = 1;
    element["status"] = 1;
    PObject &restore = element["file_restore_task"];
    restore["running_task_id"] = runningTaskId;
    restore["source_device_id"] = 1;
    restore["task_name"] = "Restore demo";
    restore["destination"] = destination;
    restore["conflict_handle"] = "overwrite";
    restore["total_count"] = items;
    restore["total_size"] = bytes;
    server.setRunningTasks({element});
    // Told again while it does not start: an event may cross a task update.
    for (int attempt = 0; attempt < 8; ++attempt) {
        PObject update;
        update["action"] = "update_running_task";
        update["id"] = runningTaskId * 10 + 1 + static_cast<unsigned long long>(attempt);
        server.raiseHasEvent({update});
        if (awaitRequest(server, std::chrono::seconds(15), [&](const PObject &request) {
                return request["action"].asString() == "restore" &&
                       request["running_task_id"].asUInt64() == runningTaskId;
            })) {
            break;
        }
    }
    const bool checked =
        awaitRequest(server, std::chrono::seconds(120), [&](const PObject &request) {
            return request["action"].asString() == "restore" &&
                   request["subaction"].asString() == "check_complete" &&
                   request["running_task_id"].asUInt64() == runningTaskId;
        });
    if (!checked) {
        server.setRunningTasks({});
        std::cout << "no answer" << std::endl;
        return;
    }
    // The server ends the running task and tells the agent its result.
    server.finishRestore(7, 1, "complete", runningTaskId * 10 + 9);
    unsigned long long restored = 0;
    for (const PObject &report : server.restoreSource().doneIdReports()) {
        for (const PObject &entry : report.asArray()) {
            restored += entry["error"].asInteger() == 0 ? 1 : 0;
        }
    }
    std::cout << "restored " << restored << " of " << items << " items" << std::endl;
}

// A backup task of the Mac's system volumes (the boot volume group), started
// only on request.
PObject systemVolumesTask(unsigned long long id, const std::string &uuid, const std::string &name) {
    PObject task;
    task["task_uuid"] = uuid;
    task["id"] = id;
    task["name"] = name;
    task["source_type"] = 2;
    task["backup_external"] = false;
    task["sched_content"] = demoSchedule();
    return task;
}

// "vol_3.img" -> "vol.img": the final image a working image becomes.
std::string finalImageName(const std::string &name) {
    const size_t underscore = name.rfind('_');
    const size_t dot = name.rfind(".img");
    if (underscore == std::string::npos || dot == std::string::npos || dot < underscore + 2 ||
        name.find_first_not_of("0123456789", underscore + 1) != dot) {
        return name;
    }
    return name.substr(0, underscore) + ".img";
}

// The committed images that stream messages from `from` on wrote to.
std::set<std::string> committedImages(vanetest::ImageStore &store, size_t from = 0) {
    std::set<std::string> names;
    const std::vector<PObject> messages = store.messages();
    for (size_t i = from; i < messages.size(); ++i) {
        for (const char *key : {"image_name", "base_image_name"}) {
            const std::string name = finalImageName(messages[i][key].asString());
            if (!name.empty() && store.committed(name)) {
                names.insert(name);
            }
        }
    }
    return names;
}

// Runs the next backup the agent registered ("add_backup_task") the way the
// server does: the running task is listed and the agent told that it
// changed. Once the agent asked whether the version is complete, that
// version becomes the base of the task's next one.
void runBackup(vanetest::ServerDouble &server, size_t &backupsRun) {
    const size_t index = backupsRun;
    if (!server.waitUntil([&] { return server.backupTasks().size() > index; },
                          std::chrono::seconds(60))) {
        std::cout << "no backup" << std::endl;
        return;
    }
    ++backupsRun;
    const PObject registered = server.backupTasks()[index];
    const size_t streamFrom = server.imageStore().messages().size();
    server.announceRunningTasks({vanetest::ServerDouble::runningBackupTask(registered)},
                                800000ull + backupsRun);

    const unsigned long long runningTaskId = registered["running_task_id"].asUInt64();
    std::string status;
    awaitRequest(server, std::chrono::seconds(180), [&](const PObject &request) {
        if (request["action"].asString() == "backup" &&
            request["subaction"].asString() == "check_complete" &&
            request["running_task_id"].asUInt64() == runningTaskId) {
            status = request["status"].asString();
            return true;
        }
        return false;
    });
    if (status.empty()) {
        std::cout << "no answer" << std::endl;
        return;
    }
    // The server ends the running task and tells the agent its result.
    server.finishBackup(registered, status, 900000ull + backupsRun);
    unsigned long long written = 0;
    unsigned long long read = 0;
    const std::vector<PObject> messages = server.imageStore().messages();
    for (size_t i = streamFrom; i < messages.size(); ++i) {
        if (messages[i]["type"].asString() == "send") {
            (messages[i]["action"].asUInt64() == 0 ? read : written) +=
                messages[i]["length"].asUInt64();
        }
    }
    const int version = registered["version_id"].asInt32();
    const uint64_t taskId = registered["task_id"].asUInt64();
    std::cout << "version " << version << " (base " << registered["base_version_id"].asInt32()
              << ") of task " << taskId << ": " << status << ", " << written << " bytes written, "
              << read << " read" << std::endl;
    if (status == "complete") {
        server.setBaseVersion(taskId, version);
        for (const std::string &image : committedImages(server.imageStore(), streamFrom)) {
            server.imageStore().startVersion(image, static_cast<uint64_t>(version));
        }
    }
}

// Whether each committed image holds `file` in the region of its volume of
// that role, as the container superblock at the image file's start places it.
void compareVolume(vanetest::ImageStore &store, const std::string &role, const std::string &file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        std::cout << "cannot read " << file << std::endl;
        return;
    }
    const std::set<std::string> images = committedImages(store);
    if (images.empty()) {
        std::cout << "no committed image" << std::endl;
    }
    const uint64_t chunk = 4u << 20;
    const uint64_t start = macsim::layout::kImageFileOffset;
    for (const std::string &image : images) {
        const vanetest::ImageVolume volume = vanetest::imageVolume(store, image, role);
        if (!volume.superblock) {
            std::cout << "image " << image << ": no container superblock" << std::endl;
            continue;
        }
        if (!volume.found) {
            std::cout << "image " << image << ": no " << role << " volume" << std::endl;
            continue;
        }
        const uint64_t region = volume.offset - start;
        const uint64_t regionLength = volume.length;
        in.clear();
        in.seekg(0);
        uint64_t size = 0;
        uint64_t differing = 0;
        uint64_t firstDifference = 0;
        std::string expected(chunk, '\0');
        while (in.read(&expected[0], static_cast<std::streamsize>(chunk)) || in.gcount() > 0) {
            const uint64_t got = static_cast<uint64_t>(in.gcount());
            const std::string held = store.read(image, start + region + size, got);
            for (uint64_t at = 0; at < got; at += macsim::layout::kBlockSize) {
                const uint64_t length = std::min<uint64_t>(macsim::layout::kBlockSize, got - at);
                if (held.compare(at, length, expected, at, length) != 0) {
                    firstDifference = differing == 0 ? size + at : firstDifference;
                    ++differing;
                }
            }
            size += got;
        }
        std::cout << "image " << image << ": the " << role << " volume (" << size << " bytes at "
                  << region << " of the container) ";
        if (size == 0) {
            std::cout << "differs: " << file << " is empty" << std::endl;
        } else if (size > regionLength) {
            std::cout << "differs: the region holds only " << regionLength << " bytes" << std::endl;
        } else if (differing != 0) {
            std::cout << "differs in " << differing << " blocks, the first at byte "
                      << firstDifference << std::endl;
        } else {
            std::cout << "matches" << std::endl;
        }
    }
    for (const std::string &violation : store.violations()) {
        std::cout << "image store: violation " << violation << std::endl;
    }
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::cerr << "usage: vane-server-double DIR [alive=SECONDS] [qv_id=ID]\n";
        return 2;
    }
    const vanetest::TestCertificates certs =
        vanetest::TestCertificates::make(argv[1], "localhost", {"localhost"});
    vanetest::ServerDouble server(certs.certFile, certs.keyFile);
    std::set<std::string> confirming;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("confirm=", 0) == 0) {
            confirming.insert(arg.substr(8));
        }
    }
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("alive=", 0) == 0) {
            server.setDefaultAlive(static_cast<unsigned>(std::atoi(arg.c_str() + 6)));
        } else if (arg.rfind("qv_id=", 0) == 0) {
            server.setServerId(arg.substr(6));
        } else if (arg.rfind("account=", 0) == 0) {
            const std::string accountArg = arg.substr(8);
            const size_t colon = accountArg.find(':');
            const size_t second =
                accountArg.find(':', colon == std::string::npos ? colon : colon + 1);
            vanetest::ServerDouble::Account account;
            account.username = accountArg.substr(0, colon);
            if (colon != std::string::npos) {
                account.password =
                    accountArg.substr(colon + 1, second == std::string::npos ? std::string::npos
                                                                             : second - colon - 1);
            }
            if (second != std::string::npos) {
                account.otp = accountArg.substr(second + 1);
            }
            account.confirm = confirming.count(account.username) != 0;
            server.addAccount(account);
        } else if (arg.rfind("journal=", 0) == 0) {
            server.setJournalFile(arg.substr(8));
        } else if (arg.rfind("confirm=", 0) == 0) {
            // Read before the accounts.
        } else if (arg.rfind("long_poll_ms=", 0) == 0) {
            server.setLongPollHold(std::chrono::milliseconds(std::atoi(arg.c_str() + 13)));
        } else {
            std::cerr << "unknown argument: " << arg << "\n";
            return 2;
        }
    }
    std::cout << "port " << server.port() << "\nca " << certs.caFile << std::endl;
    std::vector<PObject> tasks;
    size_t backupsRun = 0;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string first, second;
        words >> first >> second;
        if (line == "go down") {
            server.goDown();
        } else if (line == "come back") {
            server.comeBack();
        } else if (line == "raise has_event") {
            server.raiseHasEvent();
        } else if (line == "list volumes") {
            static unsigned long long nextEventId = 900001;
            const unsigned long long id = nextEventId++;
            PObject event;
            event["action"] = "act_client";
            event["id"] = id;
            event["webapi_task"]["subaction"] = "list_nodes";
            event["webapi_task"]["node_path"] = "";
            server.raiseHasEvent({event});
            PObject answer;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (answer.isNull() && std::chrono::steady_clock::now() < deadline) {
                for (const auto &received : server.journal()) {
                    if (received.request["action"].asString() == "act_client_result" &&
                        received.request["event_id"].asUInt64() == id) {
                        answer = received.request;
                    }
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            if (answer.isNull()) {
                std::cout << "no answer" << std::endl;
                continue;
            }
            for (const PObject &volume : answer["node_list"].asArray()) {
                std::cout << "volume " << volume["name"].asString() << " "
                          << volume["path"].asString()
                          << " exclude_reason=" << volume["exclude_reason"].asInt64()
                          << " is_system_drive=" << (volume["is_system_drive"].asBool() ? 1 : 0)
                          << "\n";
            }
        } else if (first == "restore") {
            std::string destination;
            words >> destination;
            restoreTree(server, tasks, second, destination);
        } else if (first == "task") {
            std::string uuid;
            std::string name;
            words >> uuid;
            std::getline(words >> std::ws, name);
            const unsigned long long id = std::strtoull(second.c_str(), nullptr, 10);
            tasks.erase(
                std::remove_if(tasks.begin(), tasks.end(),
                               [&](const PObject &task) { return task["id"].asUInt64() == id; }),
                tasks.end());
            tasks.push_back(systemVolumesTask(id, uuid, name));
            server.setTasks(tasks);
            server.setReply("backup/check_complete",
                            vanetest::ServerDouble::completionStatus("complete"));
        } else if (line == "backup") {
            runBackup(server, backupsRun);
        } else if (first == "compare") {
            std::string file;
            words >> file;
            compareVolume(server.imageStore(), second, file);
        } else if (first == "cert") {
            std::string key;
            words >> key;
            try {
                server.switchCertificate(second, key);
            } catch (const std::exception &error) {
                std::cout << error.what() << std::endl;
                continue;
            }
        } else {
            std::cout << "unknown command" << std::endl;
            continue;
        }
        std::cout << "ok" << std::endl;
    }
    return 0;
}
