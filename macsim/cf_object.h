#pragma once

// Inside the run-loop stand-in: the objects behind the CF references, shared
// by the run loop, the notification centre and the power messages.

#include "macsim/run_loop.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

struct MacsimCF {
    virtual ~MacsimCF() = default;
    // Takes a reference unless the object is already being freed.
    bool tryRetain();
    std::atomic<int> refs{1};
};

namespace macsim {
namespace cf {

struct Message {
    int32_t id = 0;
    uint32_t power = 0;
    intptr_t argument = 0;
};

struct RunLoop;

// What a run loop serves: messages arrive from any thread and wait here
// until the source is added to a run loop, whose thread then handles them.
struct Source : MacsimCF {
    ~Source() override;
    void deliver(const Message &message);
    void attach(RunLoop *loop);
    void detach(RunLoop *loop);
    virtual void handle(const Message &message) = 0;

    std::mutex mutex;
    RunLoop *loop = nullptr;
    std::deque<Message> backlog;
};

struct Text : MacsimCF {
    explicit Text(std::string value) : text(std::move(value)) {}
    std::string text;
};

// Ports made by the notification centre: messages to a port wait in it until
// a run-loop source serves the port.
mach_port_t allocatePort();
bool portExists(mach_port_t port);
void sendToPort(mach_port_t port, int32_t id);

// The base every CF reference points at: what is handed out as a reference
// and what CFRelease gets back must be the same pointer.
inline MacsimCF *asCF(MacsimCF *object) {
    return object;
}

} // namespace cf
} // namespace macsim
