#pragma once

#include "lib/channel/channel.h"
#include "lib/protocol/pobject.h"

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

// Result codes of PStream's send and receive operations.
enum PStreamError {
    PSTREAM_SUCCESS = 0,
    // The value cannot be sent, a file could not be opened, digesting could not
    // start, a received buffer could not be stored or no path could be made
    // for a received file body.
    PSTREAM_ERR_INVALID = -1,
    // The channel failed to read, write or flush (short reads included).
    PSTREAM_ERR_CHANNEL = -2,
    // A received file body did not fit: the disk is full.
    PSTREAM_ERR_DISK_FULL = -4,
    // Malformed input, or input beyond the receive limits.
    PSTREAM_ERR_FORMAT = -5,
    // A received file body is too large for the local file.
    PSTREAM_ERR_FILE_TOO_BIG = -7,
};

// Unlinks a file; logs when that fails.
void RemoveFile(const std::string &path);

// Writes one PObject to a Channel as a tagged, big-endian byte stream and reads
// one back. A value is self-delimiting. File values (binary, binary_ex) carry
// the file's bytes; received ones are stored in local files.
//
// A PStream holds per-exchange state: make one per exchange or connection.
// Everything a peer sends is bounded before it is allocated (string and buffer
// sizes, nesting of containers), since any local user can reach the daemon's
// socket and the server is on the other side of a network.
class PStream {
public:
    enum : unsigned char {
        TAG_NULL = 0x00,
        TAG_INTEGER = 0x01,
        TAG_STRING = 0x10,
        TAG_BUFFER = 0x20,
        TAG_BINARY = 0x30,
        TAG_END = 0x40,
        TAG_ARRAY = 0x41,
        TAG_MAP = 0x42,
        TAG_BINARY_EX = 0x43,
    };

    // The largest string or buffer accepted from a peer unless changed.
    static constexpr uint32_t kDefaultMaxRecvSize = 64u * 1024 * 1024;
    // How deep maps, arrays and binary_ex values may nest in a received value.
    static constexpr unsigned kDefaultMaxRecvDepth = 64;
    // How many values (every map, array, member and element counts) and how
    // many string and buffer bytes one received value may hold in all: an
    // empty map costs the peer two bytes and this process far more.
    static constexpr unsigned long long kDefaultMaxRecvValues = 1ULL << 20;
    static constexpr unsigned long long kDefaultMaxRecvTotal = 256ULL * 1024 * 1024;

    // Carries digest work from a binary_ex value to the binary value inside it.
    class BinaryHandler {
    public:
        void SetHashAlgorithm(const std::string &algorithm) { m_hashAlgorithm = algorithm; }
        const std::string &GetHashAlgorithm() const { return m_hashAlgorithm; }
        void SetHashResult(const std::string &result) { m_hashResult = result; }
        const std::string &GetHashResult() const { return m_hashResult; }
        void Clear() {
            m_hashAlgorithm.clear();
            m_hashResult.clear();
        }

    private:
        std::string m_hashAlgorithm;
        std::string m_hashResult;
    };

    // Feeds the stream's transfer status while a file body moves.
    class FileTransferProgressReporter : public Channel::ProgressReporter {
    public:
        FileTransferProgressReporter(PStream *stream, const std::string &path,
                                     unsigned long long length);
        FileTransferProgressReporter(PStream *stream, const std::string &path,
                                     unsigned long long length, unsigned long long offset);
        ~FileTransferProgressReporter() override;

        void SetPath(const std::string &path) { m_path = path; }
        void SetLength(unsigned long long length) { m_length = length; }
        void SetOffset(unsigned long long offset) { m_offset = offset; }

        void Report(unsigned long long n) override;

    private:
        PStream *m_stream;
        std::string m_path;
        unsigned long long m_length;
        unsigned long long m_offset;
    };

    PStream();
    ~PStream();
    PStream(const PStream &) = delete;
    PStream &operator=(const PStream &) = delete;

    // One value, then a flush. On failure the error stack is logged. Either way
    // the stream is left ready for the next exchange.
    int Send(Channel &channel, const PObject &object);
    // One value into `object` (received into, not replaced: pass a null object).
    // On failure `object` holds what arrived before it.
    int Recv(Channel &channel, PObject &object);
    // As Recv, but file bodies are read and thrown away.
    int Discard(Channel &channel, PObject &object);

    // One value, without the flush, the error stack and the resets.
    int SendObject(Channel &channel, const PObject &object);
    int RecvObject(Channel &channel, PObject &object);

    // Received file bodies without a path of their own are stored at this
    // prefix followed by "-" and eight random characters. With none set such
    // bodies are refused rather than dropped into the working folder.
    void SetDefaultRecvLocation(const std::string &location) { m_defaultRecvLocation = location; }
    const std::string &GetDefaultRecvLocation() const { return m_defaultRecvLocation; }
    void SetDefaultHashAlgorithm(const std::string &algorithm) {
        m_defaultHashAlgorithm = algorithm;
    }
    const std::string &GetDefaultHashAlgorithm() const { return m_defaultHashAlgorithm; }

    // Receive limits; a value beyond them fails with PSTREAM_ERR_FORMAT before
    // anything is allocated for it.
    void SetMaxRecvSize(uint32_t bytes) { m_maxRecvSize = bytes; }
    uint32_t GetMaxRecvSize() const { return m_maxRecvSize; }
    void SetMaxRecvDepth(unsigned levels) { m_maxRecvDepth = levels; }
    unsigned GetMaxRecvDepth() const { return m_maxRecvDepth; }
    void SetMaxRecvValues(unsigned long long values) { m_maxRecvValues = values; }
    unsigned long long GetMaxRecvValues() const { return m_maxRecvValues; }
    void SetMaxRecvTotal(unsigned long long bytes) { m_maxRecvTotal = bytes; }
    unsigned long long GetMaxRecvTotal() const { return m_maxRecvTotal; }

    // Safe to call from another thread while a transfer runs.
    void GetStatus(std::string &path, unsigned long long &done, unsigned long long &total);
    void UpdateStatus(unsigned long long done, unsigned long long total);

    // The keys of the map members in transit, outermost first, joined with ".".
    std::string GetHistory();
    void DumpHistory();
    void ClearHistory();

    static void GetVersion(unsigned &major, unsigned &minor, unsigned &patch);

    // Type codes and tags of the payload kinds.
    template <typename T> static constexpr int GetType();
    template <typename T> static constexpr unsigned char GetTag();

protected:
    int SendNull(Channel &channel);
    int Send(Channel &channel, unsigned long long value);
    int Send(Channel &channel, const std::string &value);
    int Send(Channel &channel, const PObject::map_type &value);
    int Send(Channel &channel, const PObject::array_type &value);
    int Send(Channel &channel, const PObject::buffer_type &value);
    int Send(Channel &channel, const PObject::binary_type &value);
    int Send(Channel &channel, const PObject::binary_ex_type &value);
    int SendKeyAndValue(Channel &channel, const std::string &key, const PObject &value);

    int RecvTag(Channel &channel, unsigned char &tag);
    int RecvDispatch(Channel &channel, unsigned char tag, PObject &object);
    int Recv(Channel &channel, unsigned long long &value);
    int Recv(Channel &channel, std::string &value);
    int Recv(Channel &channel, PObject::map_type &value);
    int Recv(Channel &channel, PObject::array_type &value);
    int Recv(Channel &channel, PObject::buffer_type &value);
    int Recv(Channel &channel, PObject::binary_type &value);
    int Recv(Channel &channel, PObject::binary_ex_type &value);
    int Skip(Channel &channel, unsigned char tag);

    int Send8(Channel &channel, uint8_t value);
    int Send16(Channel &channel, uint16_t value);
    int Send32(Channel &channel, uint32_t value);
    int Send64(Channel &channel, uint64_t value);
    int Recv8(Channel &channel, uint8_t &value);
    int Recv16(Channel &channel, uint16_t &value);
    int Recv32(Channel &channel, uint32_t &value);
    int Recv64(Channel &channel, uint64_t &value);

private:
    // Channel write of a whole block; logs and maps a failure to -2.
    int WriteAll(Channel &channel, const char *data, size_t size);
    int ReadAll(Channel &channel, char *data, size_t size);
    // A number of T's width, big-endian; serves Send8..Send64 and Recv8..Recv64.
    template <typename T> int SendFixed(Channel &channel, T value);
    template <typename T> int RecvFixed(Channel &channel, T &value);
    void PushHistory(const std::string &key);
    void PopHistory();
    void ZeroStatus();
    // Refuses one more level of nesting beyond the receive limit.
    int CheckDepth();
    int CheckRecvSize(unsigned long long size);
    // Counts one more received value against the limit on values.
    int CountRecvValue();
    // Removes the files that bodies received by this stream were stored in,
    // below a value about to be replaced (a key the peer sent twice).
    void DropReceivedFiles(const PObject &object);
    // Reads size bytes, growing the block as they arrive.
    // Receives `size` bytes straight into the buffer's own block, which grows
    // with what arrives; on failure the buffer is left empty.
    int RecvBytes(Channel &channel, PObject::buffer_type &value, uint32_t size);
    void Trace(const char *format, ...) __attribute__((format(printf, 2, 3)));
    void TraceText(const std::string &text);
    void TraceInteger(unsigned long long value);
    bool HistoryHoldsSecret();
    std::string Indent() const;
    // Opens the file a received body goes to; fills in a generated path.
    int OpenRecvFile(PObject::binary_type &value, int &fd);
    // Opens a binary_ex level: arms the digest it names (or the default one)
    // for the body; returns that algorithm, empty when none.
    std::string EnterBinaryEx(const PObject::binary_ex_type &value);

    std::vector<std::string> m_history;
    unsigned long long m_statusTotal = 0;
    unsigned long long m_statusDone = 0;
    std::mutex m_mutex;
    unsigned long long m_depth = 0;
    std::string m_defaultHashAlgorithm;
    int32_t m_discard = 0;
    std::string m_defaultRecvLocation;
    BinaryHandler m_binaryHandler;

    uint32_t m_maxRecvSize = kDefaultMaxRecvSize;
    unsigned m_maxRecvDepth = kDefaultMaxRecvDepth;
    unsigned long long m_maxRecvValues = kDefaultMaxRecvValues;
    unsigned long long m_maxRecvTotal = kDefaultMaxRecvTotal;
    // What the value in transit has used of the two limits above.
    unsigned long long m_recvValues = 0;
    unsigned long long m_recvTotal = 0;
    // Files this stream created for received bodies during the value in transit.
    std::set<std::string> m_createdFiles;
    // Whether trace lines are wanted; looked up once per top-level value.
    bool m_trace = false;
};

template <> constexpr int PStream::GetType<std::string>() {
    return PObjectTypeString;
}
template <> constexpr int PStream::GetType<unsigned long long>() {
    return PObjectTypeInteger;
}
template <> constexpr int PStream::GetType<PObject::binary_type>() {
    return PObjectTypeBinary;
}
template <> constexpr int PStream::GetType<PObject::binary_ex_type>() {
    return PObjectTypeBinaryEx;
}
template <> constexpr int PStream::GetType<PObject::buffer_type>() {
    return PObjectTypeBuffer;
}
template <> constexpr int PStream::GetType<PObject::map_type>() {
    return PObjectTypeMap;
}
template <> constexpr int PStream::GetType<PObject::array_type>() {
    return PObjectTypeArray;
}

template <> constexpr unsigned char PStream::GetTag<std::string>() {
    return TAG_STRING;
}
template <> constexpr unsigned char PStream::GetTag<unsigned long long>() {
    return TAG_INTEGER;
}
template <> constexpr unsigned char PStream::GetTag<PObject::binary_type>() {
    return TAG_BINARY;
}
template <> constexpr unsigned char PStream::GetTag<PObject::binary_ex_type>() {
    return TAG_BINARY_EX;
}
template <> constexpr unsigned char PStream::GetTag<PObject::buffer_type>() {
    return TAG_BUFFER;
}
template <> constexpr unsigned char PStream::GetTag<PObject::map_type>() {
    return TAG_MAP;
}
template <> constexpr unsigned char PStream::GetTag<PObject::array_type>() {
    return TAG_ARRAY;
}
