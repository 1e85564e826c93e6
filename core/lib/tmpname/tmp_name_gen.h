#pragma once

#include <cstddef>
#include <mutex>
#include <string>

// Short random names for temporary files and folders: eight characters of
// "0-9a-zA-Z-_" (no "/" and no dot), drawn from an RC4-style key stream. The
// process-wide instance is keyed once from the system's random source; a
// generator built from a given key text always yields the same names.
class TmpNameGen {
public:
    static TmpNameGen &getInstance();

    // A generator keyed with this text (at most 256 bytes are used; the rest of
    // the key is zero bytes).
    explicit TmpNameGen(const std::string &keyText);
    TmpNameGen(const TmpNameGen &) = delete;
    TmpNameGen &operator=(const TmpNameGen &) = delete;

    std::string getTmpName();
    // prefix + "-" + a new name.
    std::string getTmpPath(const std::string &prefix);

    // Writes a fresh key text "%lu-%lu" of two random 64-bit numbers into buffer
    // (at most size bytes, terminated); returns the length the text needs.
    static int get_key(char *buffer, size_t size);
    // Key schedule over a 256-byte state and a 256-byte key.
    static void rc4_init(unsigned char *state, const unsigned char *key);
    // Writes length key-stream bytes, starting the indices afresh on the state as
    // earlier calls left it.
    static void rc4_randomize(unsigned char *state, unsigned char *out, size_t length);

private:
    TmpNameGen();
    void setKey(const std::string &keyText);

    unsigned char m_state[256];
    unsigned char m_key[256];
    unsigned char m_last[6];

    static std::mutex m_mutex;
};
