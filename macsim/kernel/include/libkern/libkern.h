#pragma once

// The part of the C library the kernel carries for its own code: memory and
// string moves and formatting into a buffer. Nothing here allocates.

#include <libkern/OSTypes.h>

#if defined(__cplusplus)
#define LIBKERN_NOEXCEPT noexcept
extern "C" {
#else
#define LIBKERN_NOEXCEPT
#endif

void *memcpy(void *destination, const void *source, size_t length) LIBKERN_NOEXCEPT;
void *memmove(void *destination, const void *source, size_t length) LIBKERN_NOEXCEPT;
void *memset(void *destination, int value, size_t length) LIBKERN_NOEXCEPT;
int memcmp(const void *left, const void *right, size_t length) LIBKERN_NOEXCEPT;
void bzero(void *destination, size_t length) LIBKERN_NOEXCEPT;
void bcopy(const void *source, void *destination, size_t length) LIBKERN_NOEXCEPT;

size_t strlen(const char *text) LIBKERN_NOEXCEPT;
size_t strnlen(const char *text, size_t limit) LIBKERN_NOEXCEPT;
int strcmp(const char *left, const char *right) LIBKERN_NOEXCEPT;
int strncmp(const char *left, const char *right, size_t limit) LIBKERN_NOEXCEPT;
char *strncpy(char *destination, const char *source, size_t limit) LIBKERN_NOEXCEPT;

int snprintf(char *buffer, size_t size, const char *format, ...) LIBKERN_NOEXCEPT
    __attribute__((format(printf, 3, 4)));

#if defined(__cplusplus)
}
#endif

#undef LIBKERN_NOEXCEPT
