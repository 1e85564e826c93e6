#pragma once

#include "backup_buffer/data_range.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vanenvk {
class ScopedTempFile;
}

namespace DedupEngine {

class RangeBuffer;
class ReadBuffer;
class ReadBufferPlaceHolder;
class SegmentData;
class SegmentDataFile;
struct ReqData;

// The random-write buffer of an image: least recently used segments leave
// memory for a spill file (one slot per segment offset, reused on every later
// eviction) and come back from it when written or read again; at the end
// everything goes to the server in runs of contiguous segments. Not locked:
// one task of the image at a time.
class LRURangeBuffer {
public:
    // The stream's write request: (image name, offset, data, length, compress,
    // base image name).
    using WriteSender = std::function<void(const std::string &, unsigned long long, char *,
                                           unsigned long long, bool, const std::string &)>;

    // `stream` is not owned; anything with the stream's sendWriteRequest will do.
    template <typename Stream>
    LRURangeBuffer(std::shared_ptr<ReadBufferPlaceHolder> placeHolder, Stream *stream)
        : LRURangeBuffer(std::move(placeHolder), senderOf(stream)) {}
    LRURangeBuffer(std::shared_ptr<ReadBufferPlaceHolder> placeHolder, WriteSender sender);
    ~LRURangeBuffer();
    LRURangeBuffer(const LRURangeBuffer &) = delete;
    LRURangeBuffer &operator=(const LRURangeBuffer &) = delete;

    // Written and read directly by the image file.
    RangeBuffer &rangeBuffer() { return *m_rangeBuffer; }

    // Sends every segment, in memory or spilled, and brings the read buffer's
    // cached copies up to date with them.
    void dump(bool compress, std::string imageName, std::string baseImageName,
              ReadBuffer *readBuffer);
    void sendMergedWriteRequest(bool compress, std::string imageName, std::string baseImageName,
                                std::vector<ReqData> &run);

    std::string spillPath() const;

private:
    template <typename Stream> static WriteSender senderOf(Stream *stream) {
        if (stream == nullptr) {
            return WriteSender();
        }
        return
            [stream](const std::string &imageName, unsigned long long offset, char *data,
                     unsigned long long length, bool compress, const std::string &baseImageName) {
                stream->sendWriteRequest(imageName, offset, data, length, compress, baseImageName);
            };
    }

    void spill(SegmentData &segment);
    void reload(SegmentData &segment);
    ReadResult readThrough(uint64_t offset, char *buffer, size_t length);

    uint64_t m_spillEnd = 0;
    std::unique_ptr<char[]> m_scratch;
    std::unique_ptr<vanenvk::ScopedTempFile> m_spillFile;
    std::string m_spillPath;
    std::shared_ptr<ReadBufferPlaceHolder> m_placeHolder;
    std::unique_ptr<RangeBuffer> m_rangeBuffer;
    std::map<uint64_t, std::unique_ptr<SegmentDataFile>> m_spilled;
    std::map<uint64_t, uint64_t> m_spillSlots;
    WriteSender m_sender;
};

} // namespace DedupEngine
