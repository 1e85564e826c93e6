// The download and expansion stages against the server double: resume
// points, pre-checks, the end of the stream, keep-alives and slow links.
#include "event-handlers/running-task/file-restore/file_restore_resume_store.h"
#include "event-handlers/running-task/file-restore/tests/file_restore_rig.h"

#include "testing/support/log_capture.h"
#include "testing/support/wait.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

// Every fixed wait of these tests runs four times faster: the link's
// 10-second time-out is 2.5 s, a pre-check's 5-second step 1.25 s. Shorter
// would leave a busy machine too little room to meet them.
const bool kScaled = (::setenv("HALCYRA_TIME_SCALE", "4", 1), true);

using vanetest::FileRestoreRig;
using vanetest::RecordingStage;
using vanetest::RestoreSource;

// Fixture over the shared restore rig. Each test places files under m_source, starts the server
// double with serve and runs the handler. It then reads back what the server received and what
// reached RecordingStage.
class FileRestoreDownloadTest : public FileRestoreRig {
protected:
    // Returns the one get_file request the server received and fails the test unless there was
    // exactly one; with none it returns an empty PObject, so the caller's lookups still run.
    PObject fileRequest() const {
        const std::vector<PObject> requests = received("get_file");
        EXPECT_EQ(1u, requests.size());
        return requests.empty() ? PObject() : requests.back();
    }

    // The bytes of each file as the last stage received them, by path.
    static std::map<std::string, std::string> assembled() {
        // Joins chunks in arrival order, so the result equals the file only if the stages
        // delivered them in order. Entries of other types, such as the folder entries with type 1,
        // are skipped.
        std::map<std::string, std::string> files;
        for (const auto &chunk : RecordingStage::seen()) {
            if (chunk.fileType == 0) {
                files[chunk.path] += chunk.bytes;
            }
        }
        return files;
    }
};

// The stored resume point belongs to task 5, not kTaskId, so it must not be sent. The request has
// no resume member, and the stored point is reset to this task with no path and zero progress. The
// other task's temp file is deleted, and the file still arrives whole.
TEST_F(FileRestoreDownloadTest, AResumePointOfAnotherTaskIsReplacedAndItsTempRemoved) {
    ASSERT_TRUE(kScaled);
    vanetest::writeFile(m_source + "/a", "abc");
    serve();
    const std::string otherTemp = m_dir.file("target/HalcyraTemp_other");
    vanetest::writeFile(otherTemp, "12345");
    FileRestoreResumeInfo other;
    other.running_task_id = 5;
    other.path = m_target + "a";
    other.temp_path = otherTemp;
    other.progress = 5;
    storeFileRestoreResumeInfo(other);

    EXPECT_EQ(EVENT_ACTION_DONE, runHandler());
    EXPECT_FALSE(fileRequest().hasMember("resume"));
    EXPECT_EQ(kTaskId, fileRequest()["running_task_id"].asUInt64());
    const FileRestoreResumeInfo now = BackupDataManager::getInstance()->getFileRestoreResumeInfo();
    EXPECT_EQ(kTaskId, now.running_task_id);
    EXPECT_EQ("", now.path);
    EXPECT_EQ(0u, now.progress);
    EXPECT_FALSE(std::filesystem::exists(otherTemp));
    EXPECT_EQ("abc", assembled()[m_target + "a"]);
}

// The point always claims 10 of a 20-byte file. Only a regular temp file of exactly 10 bytes is
// resumed: progress 10 is sent, the server starts at offset 10 and only the last 10 bytes arrive.
// A 4-byte temp is deleted, and no temp or a directory sends 0 and the whole file. The directory
// is left in place.
TEST_F(FileRestoreDownloadTest, ATempFileOfTheRecordedSizeIsResumedAnyOtherStartsOver) {
    const std::string content = "0123456789abcdefghij";
    vanetest::writeFile(m_source + "/big.bin", content);
    struct Case {
        const char *name;
        const char *temp; // nullptr: no temp file
        bool folderInstead;
        uint64_t sentProgress;
        bool tempLeft;
    };
    const Case cases[] = {
        {"exact size", "0123456789", false, 10, true},
        {"wrong size", "0123", false, 0, false},
        {"missing", nullptr, false, 0, false},
        {"not a file", nullptr, true, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the previous case's chunks, so seen().front() is this case's first chunk.
        RecordingStage::reset();
        serve();
        const std::string temp = m_dir.file("target/HalcyraTemp_x");
        // remove_all also clears a directory that the previous case left at the same temp path.
        std::filesystem::remove_all(temp);
        if (c.temp != nullptr) {
            vanetest::writeFile(temp, c.temp);
        }
        if (c.folderInstead) {
            std::filesystem::create_directories(temp);
        }
        FileRestoreResumeInfo point;
        point.running_task_id = kTaskId;
        point.path = m_target + "big.bin";
        point.temp_path = temp;
        point.progress = 10;
        storeFileRestoreResumeInfo(point);

        EXPECT_EQ(EVENT_ACTION_DONE, runHandler());
        const PObject request = received("get_file").back();
        ASSERT_TRUE(request.hasMember("resume"));
        EXPECT_EQ(m_target + "big.bin", request["resume"]["path"].asString());
        EXPECT_EQ(c.sentProgress, request["resume"]["progress"].asUInt64());
        EXPECT_EQ(c.tempLeft, std::filesystem::exists(temp));
        // The server resumed where the point said.
        const auto seen = RecordingStage::seen();
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(c.sentProgress, seen.front().offset);
        EXPECT_EQ(content.substr(c.sentProgress), assembled()[m_target + "big.bin"]);
        // A point that was not resumed no longer names a temp path in the stored copy.
        if (c.sentProgress == 0) {
            const FileRestoreResumeInfo stored =
                BackupDataManager::getInstance()->getFileRestoreResumeInfo();
            EXPECT_EQ("", stored.temp_path);
        }
    }
}

// The point is written to storage and then wiped from memory, as after a restart. The request
// still carries the path and progress 4, so the handler must read the stored copy.
TEST_F(FileRestoreDownloadTest, TheResumePointOutlivesARestartOfTheDaemon) {
    vanetest::writeFile(m_source + "/big.bin", "0123456789");
    serve();
    const std::string temp = m_dir.file("target/HalcyraTemp_r");
    vanetest::writeFile(temp, "0123");
    FileRestoreResumeInfo point;
    point.running_task_id = kTaskId;
    point.path = m_target + "big.bin";
    point.temp_path = temp;
    point.progress = 4;
    storeFileRestoreResumeInfo(point);
    // A fresh daemon holds no point in memory.
    BackupDataManager::getInstance()->setFileRestoreResumeInfo(FileRestoreResumeInfo());

    EXPECT_EQ(EVENT_ACTION_DONE, runHandler());
    const PObject request = fileRequest();
    EXPECT_EQ(m_target + "big.bin", request["resume"]["path"].asString());
    EXPECT_EQ(4u, request["resume"]["progress"].asUInt64());
}

// The pre-check asks which of x and y/z exist under docs/. The probe sleeps 3 s on its first call,
// while each keep-alive step is 1.25 s at the 4x scale. Since 3 / 1.25 = 2.4, the server counts 2
// keep-alives. The answer then lists only x, and x's new content still arrives.
TEST_F(FileRestoreDownloadTest, ALongPreCheckKeepsTheLinkAliveAndIsAnsweredWithWhatExists) {
    std::filesystem::create_directories(m_target + "docs");
    vanetest::writeFile(m_target + "docs/x", "");
    vanetest::writeFile(m_source + "/x", "new");
    RestoreSource::Script script;
    PObject precheck;
    precheck["precheck"] = true;
    precheck["destination"] = m_target + "docs/";
    precheck["paths"].asArray().push_back(PObject(std::string("x")));
    precheck["paths"].asArray().push_back(PObject(std::string("y/z")));
    script.prechecks = {precheck};
    serve(script);
    // The check takes 12 s (3 s here): two 5-second steps pass unanswered.
    std::atomic<bool> slowed{false};
    // setPathProbe replaces the existence test. The exchange makes only the first call slow, and
    // lstat reports a link itself rather than its target.
    FileRestoreDownloadWorker::setPathProbe([&](const std::string &path) {
        if (!slowed.exchange(true)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(3000));
        }
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0;
    });

    EXPECT_EQ(EVENT_ACTION_DONE, runHandler());
    const auto answers = m_server.restoreSource().precheckAnswers();
    ASSERT_EQ(1u, answers.size());
    EXPECT_EQ(2u, answers[0].keepAlives);
    ASSERT_EQ(1u, answers[0].answer["paths"].asArray().size());
    EXPECT_EQ("x", answers[0].answer["paths"][0].asString());
    // The stream went on after the answer.
    EXPECT_EQ("new", assembled()[m_target + "x"]);
}

// existingPaths reports a requested path only if it exists below the destination, and the
// destination must itself lie below the base. Any path with .., even sub/../x, is refused, as is
// one that goes through a link. So is a destination at or above the base, or a relative one. The
// link entry itself still counts.
TEST(FileRestorePrecheckTest, OnlyPathsBelowTheRestoreDestinationAreLookedAt) {
    vanetest::TempDir dir;
    const std::string base = dir.path() + "/Users/a/";
    std::filesystem::create_directories(base + "sub");
    vanetest::writeFile(base + "x", "");
    vanetest::writeFile(base + "sub/f", "");
    vanetest::writeFile(dir.path() + "/secret", "");
    std::filesystem::create_directories(dir.path() + "/elsewhere");
    vanetest::writeFile(dir.path() + "/elsewhere/f", "");
    std::filesystem::create_symlink(dir.path() + "/elsewhere", base + "link");

    struct Case {
        std::string destination;
        std::vector<std::string> paths;
        std::vector<std::string> found;
    };
    const std::vector<Case> cases = {
        {base, {"x", "y/z", "sub/f", "sub"}, {"x", "sub/f", "sub"}},
        {base + "sub/", {"f", "g"}, {"f"}},
        // Leaving the destination, by name or through a link.
        {base, {"../../secret", "sub/../x", "link/f"}, {}},
        {dir.path() + "/", {"secret"}, {}},
        {base + "../", {"a/x"}, {}},
        {"relative/", {"x"}, {}},
        // A link itself is there; nothing behind it is looked at.
        {base, {"link"}, {"link"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.destination);
        PObject precheck;
        precheck["precheck"] = true;
        precheck["destination"] = c.destination;
        for (const std::string &path : c.paths) {
            precheck["paths"].asArray().push_back(PObject(path));
        }
        // The base is the same in every case; found keeps the request's order.
        EXPECT_EQ(c.found, FileRestoreDownloadWorker::existingPaths(precheck, base));
    }
}

// A folder holding a 2500-byte file, plus a 700-byte file, sent in 1000-byte chunks. The folder
// entry, three chunks of one and one chunk of two make 5 messages. Progress is 2500 + 700 = 3200.
// The total is raised to 100000 so the cap does not cut that sum.
TEST_F(FileRestoreDownloadTest, TheEndOfTheStreamEndsTheDownloadWithoutAStatus) {
    std::filesystem::create_directories(m_source + "/folder");
    vanetest::writeFile(m_source + "/folder/one", std::string(2500, 'q'));
    vanetest::writeFile(m_source + "/two", std::string(700, 'r'));
    // Not every file system takes user attributes.
    const bool hasNote = ::setxattr((m_source + "/two").c_str(), "user.note", "kept", 4, 0) == 0;
    RestoreSource::Script script;
    script.chunkSize = 1000;
    serve(script);
    FileRestoreHandler handler;
    BackupRestoreEvent current = event();
    current.total_size = 100000;
    m_totalSize = 100000;
    EXPECT_EQ(EVENT_ACTION_DONE, handler.handle(current));
    // An empty status: reaching the end of the stream is not reported as an error or a lost link.
    EXPECT_EQ("", handler.getContext()->getStatus());
    // Every queued message reached the last stage; folders add no progress.
    EXPECT_EQ(5u, RecordingStage::seen().size());
    EXPECT_EQ(3200u, handler.getContext()->getEventInfo().current_size);
    // check_complete is sent once, after the stream ends.
    EXPECT_EQ(1u, received("check_complete").size());

    // Each message carries the item's metadata as the server knows it.
    struct stat st {};
    ASSERT_EQ(0, ::lstat((m_source + "/two").c_str(), &st));
    const auto seen = RecordingStage::seen();
    // The last message belongs to two. Its item carries path, mode, uid, mtime, size and, where
    // set, extended attributes as read from the source file.
    const PObject &two = seen.back().item;
    EXPECT_EQ(m_target + "two", two["path"].asString());
    EXPECT_EQ(st.st_mode, two["mode"].asUInt32());
    EXPECT_EQ(st.st_uid, two["uid"].asUInt32());
    EXPECT_EQ(static_cast<uint32_t>(st.st_mtime), two["mtime"].asUInt32());
    EXPECT_EQ(700u, two["size"].asUInt64());
    EXPECT_EQ(1, seen.front().fileType);
    if (hasNote) {
        const PObject::buffer_type &note = two["xattr"]["user.note"].asBuffer();
        EXPECT_EQ("kept", std::string(note.data, note.size));
    }
}

// 5000 bytes arrive but the total is 1200, so progress stops at 1200.
TEST_F(FileRestoreDownloadTest, ProgressStopsAtTheTotalSize) {
    vanetest::writeFile(m_source + "/big", std::string(5000, 'p'));
    serve();
    m_totalSize = 1200;
    FileRestoreHandler handler;
    BackupRestoreEvent current = event();
    EXPECT_EQ(EVENT_ACTION_DONE, handler.handle(current));
    EXPECT_EQ(1200u, handler.getContext()->getEventInfo().current_size);
}

// 300000 bytes of the 7-letter word, each letter shifted by 0 to 2 every 1000 bytes. They must
// reassemble exactly from 65536-byte compressed chunks over an encrypted link. The empty file must
// arrive empty, and the last get_file request must have used TLS.
TEST_F(FileRestoreDownloadTest, CompressedChunksArriveAsTheSourceBytesOverTheEncryptedLink) {
    std::string data;
    for (int i = 0; i < 300000; ++i) {
        data += static_cast<char>("restore"[i % 7] + (i / 1000) % 3);
    }
    vanetest::writeFile(m_source + "/packed.bin", data);
    vanetest::writeFile(m_source + "/empty", "");
    RestoreSource::Script script;
    script.compression = true;
    script.chunkSize = 65536;
    serve(script);
    m_encryptedDownload = true;
    EXPECT_EQ(EVENT_ACTION_DONE, runHandler());
    const auto files = assembled();
    EXPECT_EQ(data, files.at(m_target + "packed.bin"));
    EXPECT_EQ("", files.at(m_target + "empty"));
    // Keeps the TLS flag of the last get_file entry in the journal.
    bool tls = false;
    for (const auto &entry : m_server.journal()) {
        if (entry.request["subaction"].asString() == "get_file") {
            tls = entry.tls;
        }
    }
    EXPECT_TRUE(tls);
}

// The server stalls 7 s before the second of three files. With keep-alives every 250 ms the link
// survives and all 3 items arrive. Without them the link times out after the first item and the
// handler returns DISCONNECTED.
TEST_F(FileRestoreDownloadTest, ServerKeepAlivesCarryASlowFilePastTheReceiveTimeOutSilenceDoesNot) {
    for (int i = 0; i < 3; ++i) {
        vanetest::writeFile(m_source + "/f" + std::to_string(i), "slow");
    }
    struct Case {
        const char *name;
        std::chrono::milliseconds keepAliveEvery;
        EventAction action;
        size_t items;
    };
    const Case cases[] = {
        {"keep-alives", std::chrono::milliseconds(250), EVENT_ACTION_DONE, 3},
        {"silence", std::chrono::milliseconds(0), EVENT_ACTION_DISCONNECTED, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RecordingStage::reset();
        // Each case starts connected, since the silence case leaves the link marked lost.
        BackupDataManager::getInstance()->setDisconnected(false);
        RestoreSource::Script script;
        // 7 s before the second file: past the 2.5-s (10-s unscaled) receive
        // time-out even though the link looks at the clock only every 3 s.
        script.stallAt = 1;
        script.stallFor = std::chrono::milliseconds(7000);
        script.keepAliveEvery = c.keepAliveEvery;
        serve(script);
        EXPECT_EQ(c.action, runHandler());
        EXPECT_EQ(c.items, RecordingStage::seen().size());
    }
}

// With debug logging on for the restore and requester modules, the get_file request must appear in
// the log, sent by the download worker, with its token absent. The server still receives the real
// token.
TEST_F(FileRestoreDownloadTest, TheLoggedFileRequestMasksTheToken) {
    vanetest::writeFile(m_source + "/a", "x");
    serve();
    std::string log;
    {
        vanetest::LogCapture capture("running_task_file_restore=6\nserver_requester=6\n");
        EXPECT_EQ(EVENT_ACTION_DONE, runHandler());
        log = capture.text();
    }
    EXPECT_NE(std::string::npos, log.find("Send '"));
    EXPECT_NE(std::string::npos, log.find("file-restore-download-worker"));
    EXPECT_EQ(std::string::npos, log.find("tok-secret-77"));
    // The server got it.
    EXPECT_EQ("tok-secret-77", fileRequest()["token"].asString());
}

} // namespace
