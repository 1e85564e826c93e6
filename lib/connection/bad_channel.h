#pragma once

#include "lib/channel/channel.h"

// The channel of a pool slot that has none (an empty connection): every
// operation fails with a "[CRIT] " log line, so a request on a link that was
// never configured becomes an error, not a crash. One instance per process.
class BadChannel : public Channel {
public:
    static BadChannel *instance();

    int Open(int fd, bool configure) override;
    int Open(const char *path) override;
    int Open(const char *host, int port) override;
    int SetTimeout(unsigned seconds) override;
    int SetFlag(int *abortFlag) override;
    int ConvertToSSLChannel(bool server) override;
    int ReadByte(unsigned char *value) override;
    int ReadInt16(unsigned short *value) override;
    int ReadInt32(unsigned int *value) override;
    int ReadInt64(unsigned long long *value) override;
    int WriteByte(unsigned char value) override;
    int WriteInt16(unsigned short value) override;
    int WriteInt32(unsigned int value) override;
    int WriteInt64(unsigned long long value) override;
    int Read(char *buffer, unsigned long size) override;
    int Read(char *buffer, unsigned long size, unsigned long &count) override;
    int Write(const char *buffer, unsigned long size) override;
    int ClearRead() override;
    int ClearWrite() override;
    int FlushWrite(int flag) override;
    int GetPeerInfo(std::string &address, int &port) const override;
    bool IsClosed() const override;

private:
    BadChannel() = default;
};
