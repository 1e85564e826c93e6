/*
 * Formats a cache's counters as text: Stat prints one kind of call, and CacheStat stacks the
 * write, read and update blocks, then adds usage and the read hit rate.
 */
#include "kext/cache/mac_cache.h"

#include <cstdio>
#include <sstream>

std::string Stat::toString() const {
    // snprintf cuts a longer text at 160 bytes rather than writing past the buffer.
    char text[160];
    std::snprintf(
        text, sizeof(text),
        "\t(total_count, total_length): (%d, %llu)\n\t(hit_count, hit_length): (%d, %llu)\n",
        total_count, static_cast<unsigned long long>(total_length), hit_count,
        static_cast<unsigned long long>(hit_length));
    return text;
}

std::string CacheStat::toString() const {
    std::ostringstream out;
    out << "write_stat:\n" << write_stat.toString();
    out << "read_stat:\n" << read_stat.toString();
    out << "update_stat:\n" << update_stat.toString();
    out << "usage: " << static_cast<int64_t>(usage) << "\n";
    // A cache that was never read divides 0 by 0 and prints the stream's nan.
    out << "hit rate: "
        << static_cast<double>(read_stat.hit_count) / static_cast<double>(read_stat.total_count)
        << "\n";
    return out.str();
}
