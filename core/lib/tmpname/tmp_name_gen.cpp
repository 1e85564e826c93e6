/*
 * Generates short pseudo-random names from a keyed RC4-style byte stream whose state persists
 * between calls. setKey turns key text into the permutation in m_state, and each getTmpName draws
 * bytes from it under a mutex and maps them to eight characters, so equal keys give equal
 * sequences.
 */
#include "core/lib/tmpname/tmp_name_gen.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <random>

// Static, so one lock serializes draws on every generator.
std::mutex TmpNameGen::m_mutex;

namespace {

void randomFill(unsigned char *buffer, size_t length) {
    size_t filled = 0;
    // Retries on EINTR or a zero return; any other error ends the loop and std::random_device
    // fills the rest.
    while (filled < length) {
        const ssize_t n = getrandom(buffer + filled, length - filled, 0);
        if (n > 0) {
            filled += static_cast<size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            break;
        }
    }
    if (filled < length) {
        std::random_device device;
        for (; filled < length; ++filled) {
            buffer[filled] = static_cast<unsigned char>(device() & 0xff);
        }
    }
}

} // namespace

TmpNameGen &TmpNameGen::getInstance() {
    // Never destroyed: threads may still draw names while the process exits.
    static TmpNameGen *instance = new TmpNameGen();
    return *instance;
}

TmpNameGen::TmpNameGen() {
    char text[64];
    get_key(text, sizeof(text));
    setKey(text);
}

TmpNameGen::TmpNameGen(const std::string &keyText) {
    setKey(keyText);
}

void TmpNameGen::setKey(const std::string &keyText) {
    std::memset(m_key, 0, sizeof(m_key));
    // Longer text is cut to sizeof(m_key); shorter text leaves the rest zero.
    std::memcpy(m_key, keyText.data(), std::min(keyText.size(), sizeof(m_key)));
    std::memset(m_last, 0, sizeof(m_last));
    rc4_init(m_state, m_key);
}

int TmpNameGen::get_key(char *buffer, size_t size) {
    // The time of day would give two processes started in the same microsecond
    // the same names, and lets anyone guess them.
    uint64_t values[2];
    randomFill(reinterpret_cast<unsigned char *>(values), sizeof(values));
    // Returns the length the full text needs, which exceeds size when the buffer is short; the
    // text is then truncated and terminated.
    return std::snprintf(buffer, size, "%" PRIu64 "-%" PRIu64, values[0], values[1]);
}

void TmpNameGen::rc4_init(unsigned char *state, const unsigned char *key) {
    for (int i = 0; i < 256; ++i) {
        state[i] = static_cast<unsigned char>(i);
    }
    unsigned j = 0;
    for (int i = 0; i < 256; ++i) {
        j = (j + state[i] + key[i]) & 0xff;
        std::swap(state[i], state[j]);
    }
}

void TmpNameGen::rc4_randomize(unsigned char *state, unsigned char *out, size_t length) {
    unsigned j = 0;
    // Each call restarts i at 1 and j at 0; only m_state carries over.
    for (size_t n = 1; n <= length; ++n) {
        const unsigned i = n & 0xff;
        j = (j + state[i]) & 0xff;
        std::swap(state[i], state[j]);
        out[n - 1] = state[(state[i] + state[j]) & 0xff];
    }
}

std::string TmpNameGen::getTmpName() {
    static const char map[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-_";
    uint64_t bits = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        rc4_randomize(m_state, m_last, sizeof(m_last));
        for (unsigned char byte : m_last) {
            bits = (bits << 8) | byte;
        }
    }
    std::string name(8, '\0');
    for (int k = 0; k < 8; ++k) {
        // k = 0 takes bits 42 to 47, k = 7 bits 0 to 5, so only the low 48 bits reach the name and
        // each index is below 64, the size of map.
        name[k] = map[(bits >> (42 - 6 * k)) & 0x3f];
    }
    return name;
}

std::string TmpNameGen::getTmpPath(const std::string &prefix) {
    return prefix + "-" + getTmpName();
}
