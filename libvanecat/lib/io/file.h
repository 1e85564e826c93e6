#pragma once

#include "libvanecat/lib/io/io_base.h"

namespace cat {

// A file descriptor as a byte device. Never closes the descriptor by itself.
class File : public IOBase {
public:
    File() = default;
    explicit File(int fd) : m_fd(fd) {}

    long read(void *buffer, unsigned long size) override;
    long write(const void *buffer, unsigned long size) override;
    int sync() override;
    int close() override;
    // A file is always ready.
    int select(Mode, int) override { return 1; }
    IOBase *clone() const override { return new File(m_fd); }

    bool isValid() const { return m_fd != -1; }
    int seek(unsigned long long offset);
    void assign(int fd) { m_fd = fd; }
    int fd() const { return m_fd; }
    int error() const;

private:
    int m_fd = -1;
};

} // namespace cat
