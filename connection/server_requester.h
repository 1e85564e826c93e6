#pragma once

#include <cstdint>
#include <set>
#include <string>

class PObject;

// One request to the linked backup server and its answer, over a pooled link
// of the connection manager, with the agent envelope (version, session token,
// server identifier) added to the caller's request. A transport failure marks
// the service as disconnected; answers holding "error" are the caller's to read.
class ServerRequester {
public:
    ServerRequester() = default;

    // Folder for file bodies of the answer; empty: the codec's default.
    void setDefaultLocation(const std::string &folder) { m_defaultLocation = folder; }
    void setTimeout(int seconds) { m_timeout = seconds; }

    // 0, a negative protocol status code, or the negative result of creating
    // the receive folder (then nothing is sent).
    int requestServer(PObject &request, PObject &response, bool encrypted);

private:
    std::string m_defaultLocation;
    int m_timeout = 10;
};

int requestServer(PObject &request, PObject &response, bool encrypted, int timeout,
                  const std::string &receiveFolder);

// Sends again, up to `tries` requests in all, while the answer's error code is
// in `codes`; a transport failure ends it at once with its negative code.
// Tries are spaced by a short pause so that a server answering the same error
// at once is not hammered.
int requestServer(PObject &request, PObject &response, const std::set<uint64_t> &codes, int tries,
                  bool encrypted, int timeout);

// The pause between two tries of the retrying form.
constexpr int kRequestRetryPauseMs = 1000;
