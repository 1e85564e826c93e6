#pragma once

namespace vanetest {

// Bytes the kernel has taken in on a TCP socket so far (the peer's data as it
// travelled, headers of TLS records and all); 0 when the socket cannot say.
unsigned long long tcpBytesReceived(int fd);

} // namespace vanetest
