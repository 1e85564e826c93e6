// File bodies of PStream: binary values carry a stretch of a local file,
// binary_ex values the same with a digest computed on the way.

#include "lib/protocol/pstream.h"

#include "core/lib/log/logger.h"
#include "core/lib/tmpname/tmp_name_gen.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

// Log lines of this unit carry the source name "stream".
#undef VANE_LOG_SOURCE
#define VANE_LOG_SOURCE "stream"

namespace {

const char kComponent[] = "stream";
const char kNullDevice[] = "/dev/null";
// Any name will do when digesting is switched off.
const char kHashOff[] = "md4";
// Progress is logged once per this many bytes of a body.
constexpr unsigned long long kProgressLogStep = 104857600ULL;
// Fresh names are random; a few tries get past a name someone already took.
constexpr int kFreshNameTries = 8;

// Channel status codes a file receive maps to its own.
constexpr int kChannelDiskFull = -16;
constexpr int kChannelFileTooBig = -34;

} // namespace

void RemoveFile(const std::string &path) {
    if (::unlink(path.c_str()) != 0) {
        int err = errno;
        VANE_LOG(ERROR, kComponent, "unlink: %s (%d)", std::strerror(err), err);
    }
}

// ---- progress ----

PStream::FileTransferProgressReporter::FileTransferProgressReporter(PStream *stream,
                                                                    const std::string &path,
                                                                    unsigned long long length)
    : FileTransferProgressReporter(stream, path, length, 0) {}

PStream::FileTransferProgressReporter::FileTransferProgressReporter(PStream *stream,
                                                                    const std::string &path,
                                                                    unsigned long long length,
                                                                    unsigned long long offset)
    : m_stream(stream), m_path(path), m_length(length), m_offset(offset) {}

PStream::FileTransferProgressReporter::~FileTransferProgressReporter() = default;

void PStream::FileTransferProgressReporter::Report(unsigned long long n) {
    m_progress += n;
    if (m_stream != nullptr)
        m_stream->UpdateStatus(m_progress + m_offset, m_length);
    if (m_progress != 0 && m_progress % kProgressLogStep == 0)
        VANE_LOG(INFO, kComponent, "sending %s ... (%llu / %llu)", m_path.c_str(), m_progress,
                 m_length);
}

// ---- binary_ex, both ways ----

std::string PStream::EnterBinaryEx(const PObject::binary_ex_type &value) {
    const std::string algorithm =
        value.hash_algo.empty() ? m_defaultHashAlgorithm : value.hash_algo;
    if (!algorithm.empty()) {
        m_binaryHandler.SetHashResult("");
        m_binaryHandler.SetHashAlgorithm(algorithm);
    }
    Trace("%s{\n", Indent().c_str());
    ++m_depth;
    return algorithm;
}

// ---- sending ----

int PStream::Send(Channel &channel, const PObject::binary_type &value) {
    const std::string algorithm = m_binaryHandler.GetHashAlgorithm();
    const bool digest = !algorithm.empty();
    FileTransferProgressReporter reporter(this, value.path, value.offset + value.length,
                                          value.offset);

    int ret = Send8(channel, TAG_BINARY);
    if (ret == 0)
        ret = Send64(channel, value.length);
    if (ret < 0)
        return ret;

    int fd = ::open(value.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        VANE_LOG(ERROR, kComponent, "open(%s) error", value.path.c_str());
        ret = PSTREAM_ERR_INVALID;
    } else if (digest && !channel.EnableHash(true, algorithm)) {
        VANE_LOG(ERROR, kComponent, "failed to initial channel hashing '%s'", algorithm.c_str());
        ret = PSTREAM_ERR_INVALID;
    } else {
        int sent = channel.Sendfile(fd, value.offset, value.length, &reporter);
        if (sent < 0) {
            VANE_LOG(WARNING, kComponent, "Channel: %d", sent);
            ret = PSTREAM_ERR_CHANNEL;
        } else if (digest) {
            m_binaryHandler.SetHashResult(channel.GetHash());
        }
    }
    if (fd >= 0)
        ::close(fd);
    if (digest)
        channel.EnableHash(false, kHashOff);
    return ret;
}

int PStream::Send(Channel &channel, const PObject::binary_ex_type &value) {
    int ret = Send8(channel, TAG_BINARY_EX);
    if (ret < 0)
        return ret;

    const std::string algorithm = EnterBinaryEx(value);

    PObject::binary_type body;
    body.offset = value.offset;
    body.length = value.length;
    body.path = value.path;
    PObject binary;
    binary = body;
    ret = SendKeyAndValue(channel, "binary", binary);
    if (ret == 0) {
        std::string digest;
        if (!algorithm.empty()) {
            digest = m_binaryHandler.GetHashResult();
            m_binaryHandler.Clear();
        }
        ret = SendKeyAndValue(channel, "send_hash", PObject(digest));
    }
    if (ret == 0) {
        --m_depth;
        Trace("%s}\n", Indent().c_str());
        ret = Send8(channel, TAG_END);
    }
    m_binaryHandler.Clear();
    return ret;
}

// ---- receiving ----

int PStream::OpenRecvFile(PObject::binary_type &value, int &fd) {
    fd = -1;
    bool generated = false;
    if (m_discard) {
        VANE_LOG(DEBUG, kComponent, "discard binary to null device.");
        value.path = kNullDevice;
        value.offset = 0;
        value.length = 0;
        fd = ::open(kNullDevice, O_WRONLY | O_CLOEXEC);
    } else if (!value.path.empty()) {
        VANE_LOG(DEBUG, kComponent, "store binary to %s, offset %llu", value.path.c_str(),
                 static_cast<unsigned long long>(value.offset));
        // The caller chose the file and may resume it; only a link in its place
        // is refused.
        fd = ::open(value.path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    } else {
        // Without a location the body would land in whatever the working
        // folder is; the peer does not get to choose that.
        if (m_defaultRecvLocation.empty()) {
            VANE_LOG(ERROR, kComponent, "no location to store a received binary");
            return PSTREAM_ERR_INVALID;
        }
        generated = true;
        value.offset = 0;
        value.length = 0;
        for (int attempt = 0; attempt < kFreshNameTries && fd < 0; ++attempt) {
            value.path = TmpNameGen::getInstance().getTmpPath(m_defaultRecvLocation);
            fd = ::open(value.path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        0600);
            if (fd < 0 && errno != EEXIST)
                break;
        }
        if (fd >= 0)
            m_createdFiles.insert(value.path);
    }
    if (fd < 0) {
        int err = errno;
        VANE_LOG(ERROR, kComponent, "open(%s) error: reason %s(%d)", value.path.c_str(),
                 std::strerror(err), err);
        // A fresh name we could not create may be someone else's file: the
        // value must not name it, or cleaning up after us would remove it.
        if (generated)
            value.path.clear();
        return PSTREAM_ERR_INVALID;
    }
    return PSTREAM_SUCCESS;
}

int PStream::Recv(Channel &channel, PObject::binary_type &value) {
    unsigned long long received = 0;
    const std::string algorithm = m_binaryHandler.GetHashAlgorithm();
    const bool wantDigest = !algorithm.empty();
    bool digest = wantDigest && !m_discard;
    int fd = -1;

    uint64_t length = 0;
    int ret = Recv64(channel, length);
    if (ret == 0)
        ret = OpenRecvFile(value, fd);

    const unsigned long long offset = value.offset;
    if (ret == 0 && length > static_cast<unsigned long long>(INT64_MAX) - offset) {
        VANE_LOG(ERROR, kComponent, "binary of %llu bytes at offset %llu",
                 static_cast<unsigned long long>(length), offset);
        ret = PSTREAM_ERR_FILE_TOO_BIG;
    }
    if (ret == 0 && offset + length != 0) {
        FileTransferProgressReporter reporter(this, value.path, offset + length, offset);
        int code = 0;
        if (m_discard) {
            code = channel.RecvfileFallback(fd, offset, length, &reporter);
            received = reporter.GetProgress();
        } else if (digest) {
            if (!channel.EnableHash(true, algorithm)) {
                VANE_LOG(ERROR, kComponent, "enable channel hashing error. [hash algo: '%s']",
                         algorithm.c_str());
                ret = PSTREAM_ERR_INVALID;
            } else {
                code = channel.RecvfileFallback(fd, offset, length, &reporter);
                received = reporter.GetProgress();
            }
        } else {
            // Bytes the channel already holds go to the descriptor's position.
            if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0)
                code = PSTREAM_ERR_CHANNEL;
            else
                code = channel.Recvfile(fd, offset, length, &reporter, received);
        }

        if (ret == 0 && code == 0) {
            if (digest) {
                m_binaryHandler.SetHashResult(channel.GetHash());
                channel.EnableHash(false, kHashOff);
            }
        } else if (ret == 0) {
            if (!m_discard) {
                // Keep what arrived and nothing beyond it, so a resume starts
                // at the right byte. Also when nothing arrived: the plain
                // receive has already sized (and reserved) the file for the
                // whole announced length.
                VANE_LOG(WARNING, kComponent, "TruncateFile");
                if (::ftruncate(fd, static_cast<off_t>(offset + received)) != 0) {
                    int err = errno;
                    VANE_LOG(ERROR, kComponent, "truncate: %s (%d)", std::strerror(err), err);
                    if (err == ENOSPC || err == EDQUOT)
                        code = kChannelDiskFull;
                }
            }
            VANE_LOG(WARNING, kComponent, "Channel: %d", code);
            if (code == kChannelFileTooBig)
                ret = PSTREAM_ERR_FILE_TOO_BIG;
            else if (code == kChannelDiskFull)
                ret = PSTREAM_ERR_DISK_FULL;
            else
                ret = PSTREAM_ERR_CHANNEL;
        }
    }

    // The value names the stored content counted from the file's start.
    value.offset = offset + received;
    value.length = offset + received;
    Trace("%sbinary has been stored at '%s' with length %llu\n", Indent().c_str(),
          value.path.c_str(), static_cast<unsigned long long>(value.length));
    if (fd >= 0)
        ::close(fd);
    if (wantDigest)
        channel.EnableHash(false, kHashOff);
    return ret;
}

int PStream::Recv(Channel &channel, PObject::binary_ex_type &value) {
    EnterBinaryEx(value);

    int ret = 0;
    for (;;) {
        unsigned char tag = 0;
        ret = RecvTag(channel, tag);
        if (ret < 0)
            break;
        if (tag == TAG_END) {
            --m_depth;
            Trace("%s}\n", Indent().c_str());
            break;
        }
        if (tag != TAG_STRING) {
            VANE_LOG(ERROR, kComponent, "PStream: expect string, but get tag %u",
                     static_cast<unsigned>(tag));
            ret = PSTREAM_ERR_FORMAT;
            break;
        }
        std::string key;
        ret = Recv(channel, key);
        if (ret < 0)
            break;
        PushHistory(key);

        PObject member;
        ret = RecvTag(channel, tag);
        if (ret == 0)
            ret = RecvDispatch(channel, tag, member);

        if (key == "binary" && member.isBinary()) {
            // Also after a failure, so that the value names the partial file.
            const PObject::binary_type &body = member.asBinary();
            // A second body for the same value (the key sent twice) replaces
            // the first, whose file would then be named by nothing.
            if (!value.path.empty() && value.path != body.path &&
                m_createdFiles.erase(value.path) != 0)
                RemoveFile(value.path);
            value.path = body.path;
            value.offset = body.offset;
            value.length = body.length;
            value.recv_hash = m_binaryHandler.GetHashResult();
            value.hash_algo = m_binaryHandler.GetHashAlgorithm();
            Trace("%ssender provide binary to path: '%s', length: %llu, offset: %llu.\n",
                  Indent().c_str(), value.path.c_str(),
                  static_cast<unsigned long long>(value.length),
                  static_cast<unsigned long long>(value.offset));
        } else if (key == "send_hash" && member.isString()) {
            value.send_hash = member.asString();
            Trace("%ssender provide binary hash '%s'.\n", Indent().c_str(),
                  value.send_hash.c_str());
        } else if (!m_discard) {
            // A body nobody asked for leaves no file behind. While discarding,
            // bodies name the null device, which stays.
            if (member.isBinary() && !member.asBinary().path.empty())
                RemoveFile(member.asBinary().path);
            else if (member.isBinaryEx() && !member.asBinaryEx().path.empty())
                RemoveFile(member.asBinaryEx().path);
        }
        if (ret < 0)
            break;
        PopHistory();
    }

    m_binaryHandler.Clear();
    Trace("%sbinary with hash has been stored at '%s' with length %llu\n", Indent().c_str(),
          value.path.c_str(), static_cast<unsigned long long>(value.length));
    return ret;
}
