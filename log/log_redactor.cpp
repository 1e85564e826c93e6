/*
 * Masks the values that follow secret keys in log text: whole, a line at a time as text arrives,
 * or inside a gzip stream that is decompressed, masked and compressed again. redactLogText does
 * the scanning, and LogTextMasker hands it only text up to the last line end, holding back the
 * tail. redactCompressedLog reads decompressed blocks through one libarchive reader, feeds each
 * block to a single LogTextMasker, writes what comes back through a libarchive gzip writer, and
 * checks its bounds between reads. finish must follow the last feed, or an unfinished last line is
 * never written.
 */
#include "log/log_redactor.h"

#include "lib/protocol/pobject.h"

#include <archive.h>
#include <archive_entry.h>

#include <cctype>
#include <memory>

namespace {

// Every masked value becomes these eight asterisks whatever its length, so the output does not
// show how long the secret was.
const char kMask[] = "********";

// Letters, digits and '_' make up a key word. Callers pass unsigned char because std::isalnum on a
// negative char value is undefined.
bool isKeyChar(unsigned char c) {
    return std::isalnum(c) || c == '_';
}

// These deleters free the reader, writer and entry on every return path of redactCompressedLog.
struct ReadArchiveFree {
    void operator()(archive *a) const { archive_read_free(a); }
};
struct WriteArchiveFree {
    void operator()(archive *a) const { archive_write_free(a); }
};
struct EntryFree {
    void operator()(archive_entry *e) const { archive_entry_free(e); }
};

// This is both the block size given to archive_read_open_fd and the buffer size, so each
// archive_read_data call yields at most this many bytes.
constexpr size_t kCompressedReadBlock = 65536;

} // namespace

std::string redactLogText(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // Only the first character of a word starts a key lookup, so 'tokens=3' is read as the
        // word 'tokens' and stays unmasked.
        if (!isKeyChar(c) || (i > 0 && isKeyChar(static_cast<unsigned char>(text[i - 1])))) {
            out.push_back(text[i++]);
            continue;
        }
        size_t end = i;
        while (end < text.size() && isKeyChar(static_cast<unsigned char>(text[end]))) {
            ++end;
        }
        std::string word = text.substr(i, end - i);
        out.append(word);
        i = end;
        // A lowercase copy is checked as well, so 'Token=XYZ' is masked the way 'token=XYZ' is.
        std::string lowered;
        for (char ch : word) {
            lowered.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
        }
        if (!PObject::IsSecretKey(word) && !PObject::IsSecretKey(lowered)) {
            continue;
        }
        // Key, optional closing quote, spaces, ':' or '=', spaces, then the value.
        size_t j = i;
        // The optional closing quote allows the JSON form "password": "x". Here j only looks
        // ahead; nothing from i to j is written until a separator is found.
        if (j < text.size() && text[j] == '"') {
            ++j;
        }
        while (j < text.size() && text[j] == ' ') {
            ++j;
        }
        // A secret key with no ':' or '=' after it, as in 'passwordless token', is left as it
        // stands, and scanning resumes after the word.
        if (j >= text.size() || (text[j] != ':' && text[j] != '=')) {
            continue;
        }
        ++j;
        while (j < text.size() && text[j] == ' ') {
            ++j;
        }
        // The quote, separator and spaces between the key and the value are copied as they are;
        // only the value itself is replaced.
        out.append(text, i, j - i);
        size_t valueEnd = j;
        // For a quoted value, the scan runs to the matching quote or a line end and skips the
        // character after each backslash. Both quotes are written around the mask even when the
        // closing one is missing, so "password": "unterminated becomes "password": "********".
        if (j < text.size() && (text[j] == '"' || text[j] == '\'')) {
            const char quote = text[j];
            valueEnd = j + 1;
            while (valueEnd < text.size() && text[valueEnd] != quote && text[valueEnd] != '\n') {
                valueEnd += text[valueEnd] == '\\' && valueEnd + 1 < text.size() ? 2 : 1;
            }
            if (valueEnd < text.size() && text[valueEnd] == quote) {
                ++valueEnd;
            }
            out.push_back(quote);
            out.append(kMask);
            out.push_back(quote);
        } else {
            // An unquoted value runs up to whitespace, ',', '}', ';' or '&', so in
            // 'Token=XYZ;next' only XYZ is masked. An empty value gets no mask.
            while (valueEnd < text.size() && !std::isspace(static_cast<unsigned char>(text[valueEnd])) &&
                   text[valueEnd] != ',' && text[valueEnd] != '}' && text[valueEnd] != ';' &&
                   text[valueEnd] != '&') {
                ++valueEnd;
            }
            if (valueEnd > j) {
                out.append(kMask);
            }
        }
        i = valueEnd;
    }
    return out;
}

// Masks up to and including the last '\n' and keeps the rest. For example, feeding "a=1\npass"
// returns the masked "a=1\n" and leaves "pass" (4 bytes) waiting. With no line end, nothing is
// returned and the buffer only grows.
std::string LogTextMasker::feed(const char *data, size_t size) {
    m_waiting.append(data, size);
    const size_t lineEnd = m_waiting.rfind('\n');
    if (lineEnd == std::string::npos) {
        return std::string();
    }
    std::string masked = redactLogText(m_waiting.substr(0, lineEnd + 1));
    m_waiting.erase(0, lineEnd + 1);
    return masked;
}

std::string LogTextMasker::finish() {
    std::string masked = redactLogText(m_waiting);
    m_waiting.clear();
    return masked;
}

CompressedLogCopy redactCompressedLog(int in, int out, uint64_t maxBytes, size_t maxLine) {
    std::unique_ptr<archive, ReadArchiveFree> reader(archive_read_new());
    std::unique_ptr<archive, WriteArchiveFree> writer(archive_write_new());
    std::unique_ptr<archive_entry, EntryFree> written(archive_entry_new());
    if (!reader || !writer || !written) {
        return CompressedLogCopy::WriteFailed;
    }
    // ARCHIVE_WARN means that the library would run the gzip program for it:
    // not from the daemon.
    archive_entry *entry = nullptr;
    // Only libarchive's own gzip filter and the raw format are enabled. Checking the first filter
    // code rejects input that opens as raw data with no filter, such as plain text, as Unreadable.
    if (archive_read_support_filter_gzip(reader.get()) != ARCHIVE_OK ||
        archive_read_support_format_raw(reader.get()) != ARCHIVE_OK ||
        archive_read_open_fd(reader.get(), in, kCompressedReadBlock) != ARCHIVE_OK ||
        archive_read_next_header(reader.get(), &entry) != ARCHIVE_OK ||
        archive_filter_code(reader.get(), 0) != ARCHIVE_FILTER_GZIP) {
        return CompressedLogCopy::Unreadable;
    }
    // libarchive's raw writer accepts only an entry of regular-file type, so the otherwise empty
    // entry is given that type.
    archive_entry_set_filetype(written.get(), AE_IFREG);
    // No padding after the stream: its last block is as long as it comes.
    if (archive_write_add_filter_gzip(writer.get()) != ARCHIVE_OK ||
        archive_write_set_format_raw(writer.get()) != ARCHIVE_OK ||
        archive_write_set_bytes_in_last_block(writer.get(), 1) != ARCHIVE_OK ||
        archive_write_open_fd(writer.get(), out) != ARCHIVE_OK ||
        archive_write_header(writer.get(), written.get()) != ARCHIVE_OK) {
        return CompressedLogCopy::WriteFailed;
    }
    // An empty string counts as written without calling the library, and a short write counts as a
    // failure.
    const auto write = [&](const std::string &text) {
        return text.empty() || archive_write_data(writer.get(), text.data(), text.size()) ==
                                   static_cast<la_ssize_t>(text.size());
    };
    LogTextMasker masker;
    uint64_t total = 0;
    std::unique_ptr<char[]> buffer(new char[kCompressedReadBlock]);
    for (;;) {
        const la_ssize_t got = archive_read_data(reader.get(), buffer.get(), kCompressedReadBlock);
        // A negative result covers truncated or damaged streams; part of the output may already
        // have been written by then.
        if (got < 0) {
            return CompressedLogCopy::Unreadable;
        }
        if (got == 0) {
            break;
        }
        // Decompressed bytes are counted before masking. With maxBytes 2000, two 1000-byte lines
        // copy, but one more byte makes 2001 and ends the copy as TooLarge.
        total += static_cast<uint64_t>(got);
        if (total > maxBytes) {
            return CompressedLogCopy::TooLarge;
        }
        const std::string masked = masker.feed(buffer.get(), static_cast<size_t>(got));
        // This is checked after each feed. With maxLine 1000, a 100000-byte line fails once more
        // than 1000 of its bytes have arrived without its '\n'.
        if (masker.waiting() > maxLine) {
            return CompressedLogCopy::LineTooLong;
        }
        if (!write(masked)) {
            return CompressedLogCopy::WriteFailed;
        }
    }
    // The masked tail is written before closing. Closing here, not in the deleter, lets a failed
    // final flush be reported as WriteFailed.
    if (!write(masker.finish()) || archive_write_close(writer.get()) != ARCHIVE_OK) {
        return CompressedLogCopy::WriteFailed;
    }
    return CompressedLogCopy::Copied;
}
