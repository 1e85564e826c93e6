#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Masks secrets that may have reached a log file: the value after any key
// that PObject counts as secret ("token", "password", ...), written as
// `"key": "value"`, `key: value` or `key=value`, becomes ********. Log lines
// mask secrets when they are written; this covers files of older releases
// and anything that slipped through, before a log leaves the Mac.
std::string redactLogText(const std::string &text);

// Masks log text that arrives a piece at a time exactly as redactLogText
// masks it whole: a secret is masked within its line, so only whole lines
// are masked and the rest waits for the next piece.
class LogTextMasker {
public:
    // The masked text of what has come up to its last line end.
    std::string feed(const char *data, size_t size);
    // The masked rest, once nothing more comes.
    std::string finish();
    // Bytes that wait for the end of their line.
    size_t waiting() const { return m_waiting.size(); }

private:
    std::string m_waiting;
};

enum class CompressedLogCopy {
    Copied,
    // Not a gzip stream the library reads itself, or a damaged one.
    Unreadable,
    // More than the bound once decompressed.
    TooLarge,
    // A line longer than the bound: it cannot be masked a piece at a time.
    LineTooLong,
    WriteFailed,
};

// Copies the gzip-compressed log read from `in` to `out` with the text inside
// it masked as redactLogText masks it, compressed again; concatenated members
// become one. The decompressed text is never held whole: the copy ends once
// more than `maxBytes` came out of it, or once more than `maxLine` bytes of a
// line wait for its end, and what was written of `out` is then the caller's
// to discard.
CompressedLogCopy redactCompressedLog(int in, int out, uint64_t maxBytes, size_t maxLine);
