// Runs the backup server double by hand or under a test: vane-server-double DIR
// [alive=SECONDS] [qv_id=ID] [account=USER:PASSWORD[:OTP]] [confirm=USER]
// [journal=FILE] [long_poll_ms=MS]. confirm= makes the account's "auth" ask
// for "confirm_auth" with a task template and a device record. Makes a test
// certificate authority and server certificate in DIR, prints the port and
// the CA file, then serves until standard input closes. Lines on standard
// input change it while it runs: "go down", "come back", "raise has_event",
// "cert CERTFILE KEYFILE", "list volumes" (asks the linked agent for its
// volumes, as the server's folder browser does, and prints one "volume NAME
// PATH exclude_reason=N" line per volume it answers within 30 s), "restore
// SOURCE DESTINATION" (a running restore task of the tree below SOURCE into
// the Mac's folder DESTINATION; prints "restored N of M items" once the agent
// asked whether it is complete, or "no answer" after 120 s); each is answered
// "ok" or "unknown command".
#include "testing/server/server_double.h"
#include "testing/support/test_certificates.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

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

void restoreTree(vanetest::ServerDouble &server, const std::string &source,
                 const std::string &destination) {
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
    server.setTasks({task});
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
    server.setRunningTasks({});
    if (!checked) {
        std::cout << "no answer" << std::endl;
        return;
    }
    unsigned long long restored = 0;
    for (const PObject &report : server.restoreSource().doneIdReports()) {
        for (const PObject &entry : report.asArray()) {
            restored += entry["error"].asInteger() == 0 ? 1 : 0;
        }
    }
    std::cout << "restored " << restored << " of " << items << " items" << std::endl;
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
                          << " exclude_reason=" << volume["exclude_reason"].asInt64() << "\n";
            }
        } else if (first == "restore") {
            std::string destination;
            words >> destination;
            restoreTree(server, second, destination);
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
