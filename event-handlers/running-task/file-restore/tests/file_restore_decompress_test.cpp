/*
 * Unit tests for the decompress worker and the restore context. The worker either expands a
 * message's LZ4-compressed file chunk back to exactly its declared length, or leaves the buffer
 * untouched and flags the message as undecodable. The context caps progress at the total size,
 * keeps the last outcome for each finished item id and holds the abort flag. The helpers build a
 * message shaped like a server chunk, compress test data with LZ4's block API and read the buffer
 * back as a string. Each decompress case gets a fresh context and worker, so no state carries from
 * one case to the next.
 */
#include "event-handlers/running-task/file-restore/file_restore_context.h"
#include "event-handlers/running-task/file-restore/file_restore_decompress_worker.h"

#include "lib/protocol/pobject.h"

#include <gtest/gtest.h>
#include <lz4.h>

#include <string>

namespace {

// Compresses the bytes into one LZ4 block. The output is first sized to LZ4_compressBound, the
// worst case for this input, then shrunk to the size that LZ4_compress_default returns.
std::string packed(const std::string &bytes) {
    std::string out(static_cast<size_t>(LZ4_compressBound(static_cast<int>(bytes.size()))), '\0');
    const int size = LZ4_compress_default(bytes.data(), &out[0], static_cast<int>(bytes.size()),
                                          static_cast<int>(out.size()));
    out.resize(static_cast<size_t>(size));
    return out;
}

// Builds a message as the worker receives it: length is the byte count the chunk claims to expand
// to, and buffer holds the raw chunk bytes copied into a PObject buffer.
PObject message(const std::string &buffer, uint64_t length, bool compression, bool skip) {
    PObject message;
    message["has_more"] = true;
    PObject &file = message["file"];
    file["id"] = 1ull;
    file["file_type"] = 0;
    file["length"] = static_cast<unsigned long long>(length);
    file["compression"] = compression;
    file["skip"] = skip;
    PObject::buffer_type data;
    data.assign(buffer.data(), static_cast<unsigned>(buffer.size()));
    file["buffer"] = PObject(data);
    return message;
}

// Reads the chunk buffer through the const view of the message; a null data pointer yields an
// empty string instead of constructing a string from null.
std::string bytesOf(const PObject &message) {
    const PObject::buffer_type &buffer =
        static_cast<const PObject &>(message)["file"]["buffer"].asBuffer();
    return std::string(buffer.data != nullptr ? buffer.data : "", buffer.size);
}

// The source is 100000 bytes cycling through 13 letters with a stride of 7. That is repetitive
// enough for the LZ4 block to be smaller, which the assert checks before any case relies on it.
TEST(FileRestoreDecompressTest, ChunksExpandToTheSourceBytesOrAreMarkedForTheirItemToFail) {
    std::string source;
    for (int i = 0; i < 100000; ++i) {
        source += static_cast<char>('a' + (i * 7) % 13);
    }
    const std::string block = packed(source);
    ASSERT_LT(block.size(), source.size());

    // result is what decompress returns, 0 or -1. after is the buffer expected once it returns, so
    // skipped and failed chunks must come back byte for byte as they went in.
    struct Case {
        const char *name;
        std::string buffer;
        uint64_t length;
        bool compression;
        bool skip;
        int result;
        std::string after; // the buffer afterwards
    };
    // Only a real LZ4 block whose length matches exactly is expanded: one byte short or long
    // fails. Skipped and uncompressed chunks pass through unchanged, and claims of 2 GiB or of
    // kMaxChunkLength + 1 fail.
    const Case cases[] = {
        {"compressed", block, source.size(), true, false, 0, source},
        {"empty chunk", packed(""), 0, true, false, 0, ""},
        {"skipped", block, source.size(), true, true, 0, block},
        {"plain", "as is", 5, false, false, 0, "as is"},
        {"too short a length", block, source.size() - 1, true, false, -1, block},
        {"too long a length", block, source.size() + 1, true, false, -1, block},
        {"not an LZ4 block", std::string(64, '\xff'), 1000, true, false, -1,
         std::string(64, '\xff')},
        // Refused before anything is allocated.
        {"claims 2 GiB", block, 2ull << 30, true, false, -1, block},
        {"beyond the chunk bound", block, FileRestoreDecompressWorker::kMaxChunkLength + 1, true,
         false, -1, block},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FileRestoreContext context;
        FileRestoreDecompressWorker worker(&context);
        PObject m = message(c.buffer, c.length, c.compression, c.skip);
        EXPECT_EQ(c.result, worker.decompress(m));
        EXPECT_EQ(c.after, bytesOf(m));
        // Only the item fails: the restore goes on.
        EXPECT_EQ(c.result != 0, static_cast<const PObject &>(m)[kFileRestoreUndecodable].asBool());
        // The context status stays empty in every case, including the failures.
        EXPECT_EQ("", context.getStatus());
    }
}

// Progress starts at 40 of 100. Adding 50 gives 90; adding another 50 would give 140 and is held
// at 100; adding UINT64_MAX must also give 100 rather than wrap around.
TEST(FileRestoreContextTest, ProgressIsCappedAndTheLastOutcomeOfAnItemCounts) {
    FileRestoreContext context;
    BackupRestoreEvent event;
    event.total_size = 100;
    event.current_size = 40;
    context.setEventInfo(event);
    context.updateProgress(50);
    EXPECT_EQ(90u, context.getEventInfo().current_size);
    context.updateProgress(50);
    EXPECT_EQ(100u, context.getEventInfo().current_size);
    context.updateProgress(UINT64_MAX);
    EXPECT_EQ(100u, context.getEventInfo().current_size);

    // Id 7 finishes twice, and only its second outcome, NOT_SUPPORTED, is kept; the map comes back
    // ordered by id.
    context.setRestoreIdDone(7, RESTORE_RECORD_FAILED);
    context.setRestoreIdDone(3, RESTORE_RECORD_OK);
    context.setRestoreIdDone(7, RESTORE_RECORD_NOT_SUPPORTED);
    std::map<uint64_t, RestoreRecordError> ids;
    context.getDoneIds(ids);
    EXPECT_EQ((std::map<uint64_t, RestoreRecordError>{{3, RESTORE_RECORD_OK},
                                                      {7, RESTORE_RECORD_NOT_SUPPORTED}}),
              ids);
    // removeDoneIds takes out only the ids just read, so id 9, finished after the read, remains.
    context.setRestoreIdDone(9, RESTORE_RECORD_OK);
    context.removeDoneIds(ids);
    context.getDoneIds(ids);
    EXPECT_EQ((std::map<uint64_t, RestoreRecordError>{{9, RESTORE_RECORD_OK}}), ids);

    EXPECT_FALSE(context.isAbort());
    context.setAbort();
    EXPECT_TRUE(context.isAbort());
    // getAbortFlag exposes the flag as an integer, which reads 1 once setAbort has been called.
    EXPECT_EQ(1, *context.getAbortFlag());
}

} // namespace
