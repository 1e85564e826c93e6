#pragma once

#include "backup_buffer/data_range.h"
#include "backup_buffer/stream_helper.h"

#include <map>
#include <memory>
#include <string>

class ByteBudget;

namespace DedupEngine {

enum DataType : int {
    DATA_TYPE_IMAGE = 0,
};

namespace API {

// Where the data of one read came from.
struct ReadRange {
    unsigned long long offset = 0;
    unsigned long long length = 0;
    DataRanges ranges;

    // Joins neighbouring ranges of one type, then clips to [offset, offset + length).
    void reset(unsigned long long newOffset, unsigned long long newLength,
               const DataRanges &newRanges);
};

// One image of the server's store, written and read at any offset. Writes
// land in a sequential and a random-write buffer and leave in merged runs;
// every operation runs as a task of its own, one outstanding at a time: its
// result must be collected (waitWrite, waitRead, waitCheckpoint) before the
// next one starts. The data and buffer pointers must stay valid until then.
class RADedupFile {
public:
    RADedupFile(StreamHelper *stream, std::string imageName, unsigned long long imageSize,
                DedupFile::BeginParams const &params);
    ~RADedupFile();
    RADedupFile(const RADedupFile &) = delete;
    RADedupFile &operator=(const RADedupFile &) = delete;

    void write(unsigned long long offset, const char *data, unsigned long long length,
               DataType type);
    void read(unsigned long long offset, char *buffer, unsigned long long length);
    void checkpoint(DedupFile::EndParams const &params);
    // Waits for an outstanding operation first, then drops the local read
    // cache and discards the working image on the server.
    void cancel();
    void startAliveRunner();
    void stopAliveRunner();
    bool isRollbackable();
    // Counts the write buffers' segments against the budget (none: only their
    // segment caps bound them). Not while an operation is outstanding.
    void setByteBudget(const std::shared_ptr<ByteBudget> &budget);

    // ms < 0 waits for as long as it takes.
    bool waitWrite(long long ms);
    bool waitRead(long long ms);
    bool waitCheckpoint(long long ms);

    ReadRange getLastReadRanges();

    std::string workingImageName() const;

    class impl;

private:
    std::unique_ptr<impl> m_impl;
};

} // namespace API
} // namespace DedupEngine
