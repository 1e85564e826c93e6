#pragma once

// A stage under test between a feeder and a collector, run to its end.

#include "pipeline/std/pipeline_manager.h"
#include "pipeline/std/pipeline_worker.h"
#include "testing/support/wait.h"

#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <vector>

namespace vanetest {

// Hands the given objects into the pipeline, one after the other; frees those
// it could not hand over.
template <typename T> class Feeder : public PipelineWorker {
public:
    Feeder(std::vector<T *> objects, PipelineManager::Deleter deleter)
        : m_objects(std::move(objects)), m_deleter(deleter) {}
    ~Feeder() override {
        for (T *object : m_objects) {
            if (object != nullptr) {
                m_deleter(object);
            }
        }
    }
    void run() override {
        for (T *&object : m_objects) {
            if (m_manager->requestNewObject(object, m_deleter) != 0) {
                return;
            }
            T *handed = object;
            object = nullptr;
            handoverObject(handed);
        }
    }

private:
    std::vector<T *> m_objects;
    PipelineManager::Deleter m_deleter;
};

// Looks at every object that reaches the end of the pipeline.
template <typename T> class Collector : public PipelineWorker {
public:
    explicit Collector(std::function<void(T &)> look) : m_look(std::move(look)) {}
    void run() override {
        while (!m_manager->isAbort() && !noMoreIncomingObject()) {
            auto *object = static_cast<T *>(m_queue.pop(1));
            if (object != nullptr) {
                m_look(*object);
                handoverObject(object);
            }
        }
    }

private:
    std::function<void(T &)> m_look;
};

// Runs feeder -> stage -> collector until every stage has ended; the manager
// then frees what is still registered.
template <typename T>
void runThrough(PipelineWorker &stage, std::vector<T *> objects, PipelineManager::Deleter deleter,
                std::function<void(T &)> look) {
    Feeder<T> feeder(std::move(objects), deleter);
    Collector<T> collector(std::move(look));
    PipelineManager manager;
    manager.pushWorker(&feeder);
    manager.pushWorker(&stage);
    manager.pushWorker(&collector);
    manager.setProcessingObjectMax(-1);
    manager.process();
    EXPECT_TRUE(waitUntil([&] { return manager.isFinished(); }));
}

} // namespace vanetest
