#pragma once

#include <atomic>

struct AsyncEvent;

// One of the asynchronous workers: takes one command at a time from the
// asynchronous command queue, runs the handler its type names and settles the
// command by the handler's result.
class AsyncWorker {
public:
    // `stop`, when given, ends the loop like the service abort flag does.
    explicit AsyncWorker(int id, const std::atomic<bool> *stop = nullptr);

    // Until the service aborts (or `stop` is raised), between two commands.
    void run();

    int id() const { return m_id; }

private:
    bool shouldStop() const;
    void process(const AsyncEvent &event);

    int m_id;
    const std::atomic<bool> *m_stop;
};
