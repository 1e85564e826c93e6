#pragma once

// Exception texts of the dedup client start with the process id, the source
// file's name and the line.

#include "core/lib/exception/exception.h"

#include <unistd.h>

#define DEDUP_THROW(Class, format, ...)                                                            \
    throw ::vanenvk::exception::Class("[%u]%s:%d " format, static_cast<unsigned>(::getpid()),      \
                                      __FILE_NAME__, __LINE__, ##__VA_ARGS__)

#define DEDUP_THROW_ERRNO(format, ...)                                                             \
    ::vanenvk::exception::DedupEngine::throwErrnoError("[%u]%s:%d " format,                        \
                                                       static_cast<unsigned>(::getpid()),          \
                                                       __FILE_NAME__, __LINE__, ##__VA_ARGS__)
