#pragma once

#include "lib/connection/connection_info.h"

#include <string>

// The stored form of the proxy settings (connection_table.proxy_info): a
// styled JSON object. The password is kept only obfuscated (SyncPassEnc), and
// with the system proxy selected no address or port is kept. Neither function
// keeps state or takes a lock.
std::string toString(const ProxyInfo &proxy);

// Reads such a text into `proxy`: 0, or -1 with `proxy` unchanged when the
// text is not a JSON object. Missing members read as false, "" or 0; a
// password that does not decode reads as "".
int fromJsonString(const std::string &text, ProxyInfo &proxy);
