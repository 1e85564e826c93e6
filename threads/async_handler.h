#pragma once

struct AsyncEvent;

// Base of every handler of an asynchronous command. A worker creates one
// object per command, tells it which worker runs it, calls handle once and
// deletes it.
class AsyncHandler {
public:
    AsyncHandler() = default;
    virtual ~AsyncHandler() = default;
    AsyncHandler(const AsyncHandler &) = delete;
    AsyncHandler &operator=(const AsyncHandler &) = delete;

    // 0 when the command is done, anything else when it failed. The base
    // version stands for a type without a behaviour of its own: it logs and
    // reports the command done.
    virtual int handle(const AsyncEvent &event);

    void setWorkerId(int id) { m_workerId = id; }
    // -1 when the handler runs outside a worker.
    int workerId() const { return m_workerId; }

protected:
    int m_workerId = -1;
};
