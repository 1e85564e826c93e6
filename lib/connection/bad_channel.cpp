/*
 * Implements the shared do-nothing channel. Each open, transfer, flush, SSL or peer-info call logs
 * a CRIT line under "connection" and returns a failure code, while timeout, flag and
 * buffer-clearing calls return 0 silently.
 */
#include "lib/connection/bad_channel.h"

#include "core/lib/log/logger.h"

namespace {

// Logs, then passes its argument through, so each override states its own code: -2 for opens and
// transfers, -3 for SSL conversion and peer info.
int badFunction(int result) {
    VANE_LOG(CRIT, "connection", "bad function in use");
    return result;
}

} // namespace

BadChannel *BadChannel::instance() {
    // A function-local static, built on its first call and never deleted, so every slot without a
    // channel gets the same pointer. The constructor is private, so no other instance exists.
    static BadChannel channel;
    return &channel;
}

int BadChannel::Open(int, bool) {
    return badFunction(-2);
}

int BadChannel::Open(const char *) {
    return badFunction(-2);
}

int BadChannel::Open(const char *, int) {
    return badFunction(-2);
}

// Setting a timeout or a flag succeeds without a log line.
int BadChannel::SetTimeout(unsigned) {
    return 0;
}

int BadChannel::SetFlag(int *) {
    return 0;
}

int BadChannel::ConvertToSSLChannel(bool) {
    return badFunction(-3);
}

int BadChannel::ReadByte(unsigned char *) {
    return badFunction(-2);
}

int BadChannel::ReadInt16(unsigned short *) {
    return badFunction(-2);
}

int BadChannel::ReadInt32(unsigned int *) {
    return badFunction(-2);
}

int BadChannel::ReadInt64(unsigned long long *) {
    return badFunction(-2);
}

int BadChannel::WriteByte(unsigned char) {
    return badFunction(-2);
}

int BadChannel::WriteInt16(unsigned short) {
    return badFunction(-2);
}

int BadChannel::WriteInt32(unsigned int) {
    return badFunction(-2);
}

int BadChannel::WriteInt64(unsigned long long) {
    return badFunction(-2);
}

int BadChannel::Read(char *, unsigned long) {
    return badFunction(-2);
}

int BadChannel::Read(char *, unsigned long, unsigned long &) {
    return badFunction(-2);
}

int BadChannel::Write(const char *, unsigned long) {
    return badFunction(-2);
}

int BadChannel::ClearRead() {
    return 0;
}

int BadChannel::ClearWrite() {
    return 0;
}

int BadChannel::FlushWrite(int) {
    return badFunction(-2);
}

int BadChannel::GetPeerInfo(std::string &, int &) const {
    return badFunction(-3);
}

bool BadChannel::IsClosed() const {
    // Logs, then reports the channel as closed in every case.
    badFunction(0);
    return true;
}
