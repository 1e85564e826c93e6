/*
 * Encodes PObject values onto a Channel and decodes them back in a tagged binary format. Each
 * value starts with a one-byte tag. Integers then carry a length byte and big-endian bytes,
 * strings a 16-bit count, and buffers a 32-bit count. Maps hold string keys and values up to
 * TAG_END, and arrays hold values up to TAG_END. Send, Recv and Discard are the entry points: they
 * recurse through SendObject or RecvObject and then call ClearHistory, which resets the depth, the
 * key path and the progress status. The key path and status sit under m_mutex, so GetStatus can
 * read them from another thread, and on failure the path names the member that failed. Receiving
 * enforces limits on nesting depth, value count, single-value size and total size.
 */
#include "lib/protocol/pstream.h"

#include "core/lib/log/logger.h"

#include <algorithm>
#include <cstring>

// Log lines of this unit carry the source name "stream".
#undef VANE_LOG_SOURCE
#define VANE_LOG_SOURCE "stream"

// Log lines of the codec name this source, whatever file they come from.

namespace {

// Component name for every VANE_LOG line of this unit, and the name Logger::IsNeedToLog checks at
// level 7 to decide whether a value is traced.
const char kComponent[] = "stream";

// Chunk in which received strings and buffers grow, so that a peer that
// announces a large value but sends little makes us allocate little.
constexpr size_t kRecvChunk = 1024 * 1024;

// Writes the low `bytes` bytes of value, most significant first: 0x1234 with bytes 2 gives 0x12
// 0x34, and higher bits are dropped.
void putBigEndian(char *out, uint64_t value, unsigned bytes) {
    for (unsigned i = 0; i < bytes; ++i)
        out[i] = static_cast<char>(value >> (8 * (bytes - 1 - i)));
}

// Inverse of putBigEndian: 0x12 0x34 gives 0x1234, and bytes 0 gives 0, which the integer decoder
// accepts as a zero-length integer.
uint64_t getBigEndian(const char *in, unsigned bytes) {
    uint64_t value = 0;
    for (unsigned i = 0; i < bytes; ++i)
        value = (value << 8) | static_cast<unsigned char>(in[i]);
    return value;
}

// The kind of value a tag brings (null for tags that bring none).
PObjectType TagType(unsigned char tag) {
    // RecvDispatch compares the result with the type already held by the target object; TAG_NULL
    // and unknown tags both give PObjectTypeNull.
    switch (tag) {
    case PStream::TAG_INTEGER:
        return PObjectTypeInteger;
    case PStream::TAG_STRING:
        return PObjectTypeString;
    case PStream::TAG_BUFFER:
        return PObjectTypeBuffer;
    case PStream::TAG_BINARY:
        return PObjectTypeBinary;
    case PStream::TAG_ARRAY:
        return PObjectTypeArray;
    case PStream::TAG_MAP:
        return PObjectTypeMap;
    case PStream::TAG_BINARY_EX:
        return PObjectTypeBinaryEx;
    default:
        return PObjectTypeNull;
    }
}

// Picks the smallest of 1, 2, 4 or 8 bytes that holds the value: 0 and 255 take 1, 300 takes 2,
// 70000 takes 4.
unsigned integerLength(unsigned long long value) {
    if (value < 0x100ULL)
        return 1;
    if (value < 0x10000ULL)
        return 2;
    if (value < 0x100000000ULL)
        return 4;
    return 8;
}

} // namespace

PStream::PStream() = default;

PStream::~PStream() = default;

void PStream::GetVersion(unsigned &major, unsigned &minor, unsigned &patch) {
    major = 1;
    minor = 0;
    patch = 0;
}

// ---- top-level operations ----

int PStream::Send(Channel &channel, const PObject &object) {
    // The channel is flushed only when the whole value was encoded; on failure the error stack is
    // logged instead, and the history is cleared either way so the next call starts at depth 0.
    int ret = SendObject(channel, object);
    if (ret < 0) {
        DumpHistory();
    } else {
        int flushed = channel.FlushWrite(0);
        if (flushed < 0) {
            VANE_LOG(WARNING, kComponent, "Channel: %d", flushed);
            ret = PSTREAM_ERR_CHANNEL;
        }
    }
    ClearHistory();
    return ret;
}

int PStream::Recv(Channel &channel, PObject &object) {
    // Recv and Discard differ only in the m_discard flag set before the shared receive path.
    m_discard = 0;
    int ret = RecvObject(channel, object);
    if (ret < 0)
        DumpHistory();
    ClearHistory();
    return ret;
}

int PStream::Discard(Channel &channel, PObject &object) {
    m_discard = 1;
    int ret = RecvObject(channel, object);
    if (ret < 0)
        DumpHistory();
    ClearHistory();
    return ret;
}

int PStream::SendObject(Channel &channel, const PObject &object) {
    // Tracing is decided once per top-level value, so a value is traced whole or not at all;
    // nested calls reuse the flag.
    if (m_depth == 0)
        m_trace = Logger::IsNeedToLog(7, kComponent);
    switch (object.getType()) {
    case PObjectTypeNull:
        return SendNull(channel);
    case PObjectTypeInteger:
        return Send(channel, object.asInteger());
    case PObjectTypeString:
        return Send(channel, object.asString());
    case PObjectTypeMap:
        return Send(channel, object.asMap());
    case PObjectTypeArray:
        return Send(channel, object.asArray());
    case PObjectTypeBinary:
        return Send(channel, object.asBinary());
    case PObjectTypeBinaryEx:
        return Send(channel, object.asBinaryEx());
    case PObjectTypeBuffer:
        return Send(channel, object.asBuffer());
    }
    // Reached only for a type code outside the enum.
    VANE_LOG(ERROR, kComponent, "PStream: cannot send type %d", static_cast<int>(object.getType()));
    return PSTREAM_ERR_INVALID;
}

int PStream::RecvObject(Channel &channel, PObject &object) {
    // Counters and the record of created files are reset only at the top level, so the value, byte
    // and file limits apply to one whole received value.
    if (m_depth == 0) {
        m_trace = Logger::IsNeedToLog(7, kComponent);
        m_recvValues = 0;
        m_recvTotal = 0;
        m_createdFiles.clear();
    }
    unsigned char tag = 0;
    int ret = RecvTag(channel, tag);
    if (ret < 0)
        return ret;
    return RecvDispatch(channel, tag, object);
}

// ---- status and history ----

void PStream::GetStatus(std::string &path, unsigned long long &done, unsigned long long &total) {
    // Locked because another thread may poll progress during a transfer; a path of {"req", "file"}
    // comes out as "req.file".
    std::lock_guard<std::mutex> lock(m_mutex);
    path.clear();
    for (size_t i = 0; i < m_history.size(); ++i) {
        if (i > 0)
            path += '.';
        path += m_history[i];
    }
    done = m_statusDone;
    total = m_statusTotal;
}

void PStream::UpdateStatus(unsigned long long done, unsigned long long total) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_statusDone = done;
    m_statusTotal = total;
}

std::string PStream::GetHistory() {
    std::string path;
    unsigned long long done, total;
    GetStatus(path, done, total);
    return path;
}

void PStream::DumpHistory() {
    std::string path = GetHistory();
    VANE_LOG(ERROR, kComponent, "Error stack: %s", path.c_str());
}

// Also resets m_depth, because error returns in the map and array coders leave it raised.
void PStream::ClearHistory() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_history.clear();
    m_statusDone = 0;
    m_statusTotal = 0;
    m_depth = 0;
}

void PStream::PushHistory(const std::string &key) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The key stays on the path while its value is coded, so status and error stacks name the
    // member in progress.
    m_history.push_back(key);
}

void PStream::PopHistory() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_history.empty())
        m_history.pop_back();
}

void PStream::ZeroStatus() {
    // Only this thread writes the status, so reading it here without the lock
    // is safe; the lock is taken only when something changes.
    if (m_statusDone == 0 && m_statusTotal == 0)
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_statusDone = 0;
    m_statusTotal = 0;
}

std::string PStream::Indent() const {
    // Two spaces per nesting level, capped at 11 levels (22 spaces).
    return std::string(2 * static_cast<size_t>(std::min<unsigned long long>(m_depth, 11)), ' ');
}

void PStream::Trace(const char *format, ...) {
    if (!m_trace)
        return;
    va_list args;
    va_start(args, format);
    Logger::LogMsg2(Logger::LEVEL_DEBUG, kComponent, format, args, "DEFAULT");
    va_end(args);
}

// Any key on the path counts, so every value nested anywhere under a secret key is masked as well.
bool PStream::HistoryHoldsSecret() {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const std::string &key : m_history)
        if (PObject::IsSecretKey(key))
            return true;
    return false;
}

// Values below a password-like key never reach the trace.
void PStream::TraceText(const std::string &text) {
    if (!m_trace)
        return;
    Trace("%s\"%s\"\n", Indent().c_str(), HistoryHoldsSecret() ? "********" : text.c_str());
}

// Masked under the same rule as TraceText.
void PStream::TraceInteger(unsigned long long value) {
    if (!m_trace)
        return;
    if (HistoryHoldsSecret())
        Trace("%s********\n", Indent().c_str());
    else
        Trace("%s%llu\n", Indent().c_str(), value);
}

// ---- fixed-width numbers ----

int PStream::WriteAll(Channel &channel, const char *data, size_t size) {
    // Any negative channel result is logged and becomes PSTREAM_ERR_CHANNEL; a non-negative result
    // counts as the whole block written.
    int ret = channel.Write(data, size);
    if (ret < 0) {
        VANE_LOG(WARNING, kComponent, "Channel: %d", ret);
        return PSTREAM_ERR_CHANNEL;
    }
    return PSTREAM_SUCCESS;
}

// Same mapping as WriteAll; a non-negative result counts as all `size` bytes read.
int PStream::ReadAll(Channel &channel, char *data, size_t size) {
    int ret = channel.Read(data, size);
    if (ret < 0) {
        VANE_LOG(WARNING, kComponent, "Channel: %d", ret);
        return PSTREAM_ERR_CHANNEL;
    }
    return PSTREAM_SUCCESS;
}

// A fixed-width number travels big-endian in exactly its own width.
template <typename T> int PStream::SendFixed(Channel &channel, T value) {
    // The width comes from T: a uint16_t 0x0102 goes out as 01 02.
    char out[sizeof(T)];
    putBigEndian(out, value, sizeof(T));
    return WriteAll(channel, out, sizeof(out));
}

template <typename T> int PStream::RecvFixed(Channel &channel, T &value) {
    char in[sizeof(T)];
    int ret = ReadAll(channel, in, sizeof(in));
    // On failure the caller's value is left untouched.
    if (ret == 0)
        value = static_cast<T>(getBigEndian(in, sizeof(T)));
    return ret;
}

int PStream::Send8(Channel &channel, uint8_t value) {
    return SendFixed(channel, value);
}

int PStream::Send16(Channel &channel, uint16_t value) {
    return SendFixed(channel, value);
}

int PStream::Send32(Channel &channel, uint32_t value) {
    return SendFixed(channel, value);
}

int PStream::Send64(Channel &channel, uint64_t value) {
    return SendFixed(channel, value);
}

int PStream::Recv8(Channel &channel, uint8_t &value) {
    return RecvFixed(channel, value);
}

int PStream::Recv16(Channel &channel, uint16_t &value) {
    return RecvFixed(channel, value);
}

int PStream::Recv32(Channel &channel, uint32_t &value) {
    return RecvFixed(channel, value);
}

int PStream::Recv64(Channel &channel, uint64_t &value) {
    return RecvFixed(channel, value);
}

// ---- sending ----

int PStream::SendNull(Channel &channel) {
    ZeroStatus();
    // Null travels as its tag plus a zero length byte, which RecvDispatch insists on.
    const char out[2] = {static_cast<char>(TAG_NULL), 0};
    return WriteAll(channel, out, sizeof(out));
}

int PStream::Send(Channel &channel, unsigned long long value) {
    // Every leaf value resets the progress status, so progress reported for an earlier buffer does
    // not linger.
    ZeroStatus();
    const unsigned length = integerLength(value);
    char out[10];
    out[0] = static_cast<char>(TAG_INTEGER);
    out[1] = static_cast<char>(length);
    putBigEndian(out + 2, value, length);
    TraceInteger(value);
    // Example: 300 goes out as the tag, then 2, then 0x01 0x2C, four bytes in all.
    return WriteAll(channel, out, 2 + length);
}

int PStream::Send(Channel &channel, const std::string &value) {
    ZeroStatus();
    if (value.size() > 0xffff) {
        // The count has 16 bits; cutting the text would change the request.
        VANE_LOG(ERROR, kComponent,
                 "PStream: string of %zu bytes exceeds the 65535 bytes a "
                 "string can carry",
                 value.size());
        return PSTREAM_ERR_INVALID;
    }
    TraceText(value);
    // With the 3-byte header, texts of up to 253 bytes go out in one write (253 bytes make 256); a
    // 254-byte text needs a second write.
    char head[3 + 253];
    head[0] = static_cast<char>(TAG_STRING);
    putBigEndian(head + 1, value.size(), 2);
    if (value.size() <= sizeof(head) - 3) {
        std::memcpy(head + 3, value.data(), value.size());
        return WriteAll(channel, head, 3 + value.size());
    }
    int ret = WriteAll(channel, head, 3);
    if (ret < 0)
        return ret;
    return WriteAll(channel, value.data(), value.size());
}

int PStream::Send(Channel &channel, const PObject::buffer_type &value) {
    ZeroStatus();
    char head[5];
    head[0] = static_cast<char>(TAG_BUFFER);
    putBigEndian(head + 1, value.size, 4);
    // Only the byte count is traced, never the content.
    Trace("%s%llu\n", Indent().c_str(), static_cast<unsigned long long>(value.size));
    int ret = WriteAll(channel, head, sizeof(head));
    // An empty buffer is just its 5-byte header.
    if (ret < 0 || value.size == 0)
        return ret;
    return WriteAll(channel, value.data, value.size);
}

int PStream::Send(Channel &channel, const PObject::map_type &value) {
    int ret = Send8(channel, TAG_MAP);
    if (ret < 0)
        return ret;
    Trace("%s{\n", Indent().c_str());
    // Error returns below skip the decrement; ClearHistory restores the depth afterwards.
    ++m_depth;
    for (const auto &member : value) {
        const std::string &key = member.first;
        // A leading '_' marks members that travel first; the peer never sees it.
        if (!key.empty() && key[0] == '_')
            ret = SendKeyAndValue(channel, key.substr(1), member.second);
        else
            ret = SendKeyAndValue(channel, key, member.second);
        if (ret < 0)
            return ret;
    }
    --m_depth;
    Trace("%s}\n", Indent().c_str());
    return Send8(channel, TAG_END);
}

int PStream::Send(Channel &channel, const PObject::array_type &value) {
    int ret = Send8(channel, TAG_ARRAY);
    if (ret < 0)
        return ret;
    Trace("%s[\n", Indent().c_str());
    ++m_depth;
    for (const PObject &element : value) {
        ret = SendObject(channel, element);
        if (ret < 0)
            return ret;
    }
    --m_depth;
    Trace("%s]\n", Indent().c_str());
    return Send8(channel, TAG_END);
}

int PStream::SendKeyAndValue(Channel &channel, const std::string &key, const PObject &value) {
    // A key goes out as an ordinary string value, tag included; the map decoder requires exactly
    // that tag before each member.
    int ret = Send(channel, key);
    if (ret < 0)
        return ret;
    PushHistory(key);
    ret = SendObject(channel, value);
    // On failure the key stays, so the error stack names the member.
    if (ret == 0)
        PopHistory();
    return ret;
}

// ---- receiving ----

int PStream::RecvTag(Channel &channel, unsigned char &tag) {
    uint8_t value = 0;
    int ret = Recv8(channel, value);
    if (ret == 0)
        tag = value;
    return ret;
}

int PStream::CheckDepth() {
    // m_depth counts the containers open at this moment; it is checked before entering an array, a
    // map or a binary-ex value.
    if (m_depth < m_maxRecvDepth)
        return PSTREAM_SUCCESS;
    VANE_LOG(ERROR, kComponent, "PStream: value nested deeper than %u levels", m_maxRecvDepth);
    return PSTREAM_ERR_FORMAT;
}

int PStream::CountRecvValue() {
    // Counts every value passed to RecvDispatch, nulls included but not map keys; the count
    // restarts with each top-level value.
    if (++m_recvValues <= m_maxRecvValues)
        return PSTREAM_SUCCESS;
    VANE_LOG(ERROR, kComponent, "PStream: more than %llu values", m_maxRecvValues);
    return PSTREAM_ERR_FORMAT;
}

void PStream::DropReceivedFiles(const PObject &object) {
    auto drop = [this](const std::string &path) {
        // erase reports whether this receive recorded the path, so only files created during this
        // receive are removed, each only once.
        if (m_createdFiles.erase(path) != 0)
            RemoveFile(path);
    };
    switch (object.getType()) {
    case PObjectTypeBinary:
        drop(object.asBinary().path);
        break;
    case PObjectTypeBinaryEx:
        drop(object.asBinaryEx().path);
        break;
    case PObjectTypeMap:
        for (const auto &member : object.asMap())
            DropReceivedFiles(member.second);
        break;
    case PObjectTypeArray:
        for (const PObject &element : object.asArray())
            DropReceivedFiles(element);
        break;
    default:
        break;
    }
}

int PStream::RecvDispatch(Channel &channel, unsigned char tag, PObject &object) {
    // Tags above TAG_BINARY_EX are handed to Skip before they are counted as values.
    if (tag > TAG_BINARY_EX)
        return Skip(channel, tag);
    int counted = CountRecvValue();
    if (counted < 0)
        return counted;
    // A value of another kind takes this one's place (the peer sent its key
    // twice): a file received for the old one would be left named by nothing.
    if (!m_createdFiles.empty() && !object.isNull() && object.getType() != TagType(tag))
        DropReceivedFiles(object);

    switch (tag) {
    case TAG_NULL: {
        uint8_t zero = 0;
        int ret = Recv8(channel, zero);
        if (ret < 0)
            return ret;
        if (zero != 0) {
            VANE_LOG(ERROR, kComponent, "expect length 0, but we've got %u",
                     static_cast<unsigned>(zero));
            return PSTREAM_ERR_FORMAT;
        }
        object.clear();
        return PSTREAM_SUCCESS;
    }
    case TAG_INTEGER: {
        // The object becomes an integer before the read, so after a failure it holds its old
        // integer or 0, not a value of another kind.
        unsigned long long value = object.asInteger();
        if (!object.isInteger())
            object = 0ULL;
        int ret = Recv(channel, value);
        if (ret == 0)
            object = value;
        return ret;
    }
    case TAG_STRING: {
        // As with integers: after a failed read the object is a string holding its old text or "".
        std::string value = object.asString();
        if (!object.isString())
            object = std::string();
        int ret = Recv(channel, value);
        if (ret == 0)
            object = value;
        return ret;
    }
    case TAG_BUFFER:
        // The non-const accessor turns the object into a buffer first, so the buffer decoder fills
        // it in place and may reuse its block.
        return Recv(channel, object.asBuffer());
    case TAG_BINARY:
        return Recv(channel, object.asBinary());
    case TAG_ARRAY: {
        int ret = CheckDepth();
        return ret < 0 ? ret : Recv(channel, object.asArray());
    }
    case TAG_MAP: {
        int ret = CheckDepth();
        return ret < 0 ? ret : Recv(channel, object.asMap());
    }
    case TAG_BINARY_EX: {
        int ret = CheckDepth();
        return ret < 0 ? ret : Recv(channel, object.asBinaryEx());
    }
    default:
        return Skip(channel, tag);
    }
}

int PStream::Skip(Channel &, unsigned char) {
    // Any tag routed here ends the receive with a format error.
    return PSTREAM_ERR_FORMAT;
}

int PStream::Recv(Channel &channel, unsigned long long &value) {
    ZeroStatus();
    uint8_t length = 0;
    int ret = Recv8(channel, length);
    if (ret < 0)
        return ret;
    // Lengths 0 to 8 are accepted: 03 01 00 00 decodes to 65536, and a length of 0 decodes to 0.
    if (length > 8) {
        VANE_LOG(ERROR, kComponent, "PStream: integer of %u bytes", static_cast<unsigned>(length));
        return PSTREAM_ERR_FORMAT;
    }
    char in[8];
    ret = ReadAll(channel, in, length);
    if (ret < 0)
        return ret;
    value = getBigEndian(in, length);
    TraceInteger(value);
    return PSTREAM_SUCCESS;
}

int PStream::CheckRecvSize(unsigned long long size) {
    // Two limits apply: m_maxRecvSize for one value, and m_maxRecvTotal for the sum over the whole
    // top-level value.
    if (size > m_maxRecvSize) {
        VANE_LOG(ERROR, kComponent, "PStream: %llu bytes exceed the limit of %u", size,
                 m_maxRecvSize);
        return PSTREAM_ERR_FORMAT;
    }
    // The size is added before the total is checked, so a value that fails here still counts.
    m_recvTotal += size;
    if (m_recvTotal > m_maxRecvTotal) {
        VANE_LOG(ERROR, kComponent, "PStream: value of more than %llu bytes in all",
                 m_maxRecvTotal);
        return PSTREAM_ERR_FORMAT;
    }
    return PSTREAM_SUCCESS;
}

int PStream::RecvBytes(Channel &channel, PObject::buffer_type &value, uint32_t size) {
    value.size = 0;
    uint32_t got = 0;
    while (got < size) {
        // The block grows with what has arrived (at least doubling, so that
        // the bytes already in are moved seldom), never past the announced size.
        const uint64_t grown = std::max<uint64_t>({uint64_t(got) + kRecvChunk, uint64_t(got) * 2,
                                                   uint64_t(value.capacity)});
        // Trace for a 5 MiB value into an empty buffer: want goes 1, 2, 4, then 5 MiB, so the
        // reads are 1, 1, 2 and 1 MiB. A kept block up to twice the size is reused at once.
        const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(size, grown));
        if (value.realloc_data(want) != 0) {
            VANE_LOG(ERROR, kComponent, "PStream: cannot store %u bytes", size);
            // clear() zeroes and empties the buffer but keeps its block, so a failed read leaves
            // no partial bytes.
            value.clear();
            return PSTREAM_ERR_INVALID;
        }
        int ret = ReadAll(channel, value.data + got, want - got);
        if (ret < 0) {
            value.clear();
            return ret;
        }
        got = want;
    }
    value.size = size;
    // A kept block may be longer: nothing stale may follow the new bytes.
    if (value.capacity > size)
        std::memset(value.data + size, 0, value.capacity - size);
    return PSTREAM_SUCCESS;
}

int PStream::Recv(Channel &channel, std::string &value) {
    ZeroStatus();
    uint16_t size = 0;
    int ret = Recv16(channel, size);
    if (ret < 0)
        return ret;
    // The count is checked against the limits before any memory is set aside for it.
    ret = CheckRecvSize(size);
    if (ret < 0)
        return ret;
    // Texts of up to 256 bytes are read into the stack array; longer ones get a heap vector of
    // exactly the announced size.
    char small[256];
    std::vector<char> large;
    char *in = small;
    if (size > sizeof(small)) {
        large.resize(size);
        in = large.data();
    }
    ret = ReadAll(channel, in, size);
    if (ret < 0)
        return ret;
    // The peer's text ends at its first zero byte.
    value.assign(in, strnlen(in, size));
    TraceText(value);
    return PSTREAM_SUCCESS;
}

int PStream::Recv(Channel &channel, PObject::buffer_type &value) {
    ZeroStatus();
    uint32_t size = 0;
    int ret = Recv32(channel, size);
    if (ret < 0)
        return ret;
    // A zero-length buffer empties the target and skips the size limits, since it brings no bytes.
    if (size == 0) {
        VANE_LOG(INFO, kComponent, "Recieved zero length data");
        value.clear();
        return PSTREAM_SUCCESS;
    }
    ret = CheckRecvSize(size);
    if (ret < 0)
        return ret;
    ret = RecvBytes(channel, value, size);
    if (ret < 0)
        return ret;
    Trace("%s\"%d\"\n", Indent().c_str(), static_cast<int>(size));
    return PSTREAM_SUCCESS;
}

int PStream::Recv(Channel &channel, PObject::map_type &value) {
    Trace("%s{\n", Indent().c_str());
    ++m_depth;
    for (;;) {
        unsigned char tag = 0;
        int ret = RecvTag(channel, tag);
        if (ret < 0)
            return ret;
        if (tag == TAG_END)
            break;
        // Each member must begin with a string-tagged key; any other tag except TAG_END is a
        // format error.
        if (tag != TAG_STRING) {
            VANE_LOG(ERROR, kComponent, "PStream: expect string, but get tag %u",
                     static_cast<unsigned>(tag));
            return PSTREAM_ERR_FORMAT;
        }
        std::string key;
        ret = Recv(channel, key);
        if (ret < 0)
            return ret;
        // Popped only after the value succeeds, so on failure the key remains on the error stack.
        PushHistory(key);
        // A key sent twice is received again into the member it already names.
        PObject &member = value[key];
        ret = RecvTag(channel, tag);
        if (ret < 0)
            return ret;
        ret = RecvDispatch(channel, tag, member);
        if (ret < 0)
            return ret;
        PopHistory();
    }
    --m_depth;
    Trace("%s}\n", Indent().c_str());
    return PSTREAM_SUCCESS;
}

int PStream::Recv(Channel &channel, PObject::array_type &value) {
    Trace("%s[\n", Indent().c_str());
    ++m_depth;
    for (;;) {
        unsigned char tag = 0;
        int ret = RecvTag(channel, tag);
        if (ret < 0)
            return ret;
        // TAG_END closes the array; an array with no elements is just the array tag followed by
        // TAG_END.
        if (tag == TAG_END)
            break;
        // Appended before it is complete, so a failed receive keeps the part
        // that arrived (and the name of a partly received file).
        value.emplace_back();
        ret = RecvDispatch(channel, tag, value.back());
        if (ret < 0)
            return ret;
    }
    --m_depth;
    Trace("%s]\n", Indent().c_str());
    return PSTREAM_SUCCESS;
}
