#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace kextcache {

// fopen for the cache folder's files: a mode that creates ("w", "wb", "wb+",
// "w+") creates the file 0600 (truncating one that exists); other modes open
// as fopen does. The process umask is left alone. Null with errno on failure.
FILE *openCacheFile(const std::string &path, const char *mode);

// Length of a regular file, or -1 with errno when it cannot be read.
long long cacheFileLength(const std::string &path);

// The whole of an index file (at most 64 MiB), logged under `component` as
// "openIndexFile: …" when it cannot be read: 0, or -1.
int readIndexFile(const std::string &path, const char *component, std::vector<char> &bytes);

} // namespace kextcache
