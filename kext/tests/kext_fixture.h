#pragma once

// The daemon's driver code against the kernel extension loaded into the
// kernel stand-in of the test process, with every call journalled.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "driver/com_norvane_halcyra_main_v2.h"
#include "driver/com_norvane_halcyra_userclient_v2.h"
#include "macsim/iokit/in_process/kernel_transport.h"
#include "macsim/kernel/storage_stack.h"
#include "macsim/kernel/user_client_connection.h"

namespace kexttest {

constexpr uint64_t KiB = 1024;
constexpr uint64_t MiB = 1024 * KiB;

// One call as it crossed the transport.
struct Crossed {
    uint32_t selector;
    size_t structIn;         // bytes of the input structure
    size_t structOut;        // room for the output structure
    std::vector<uint8_t> in; // the input structure's first bytes (at most 4200)
};

// Passes everything on to the in-process kernel and journals the calls.
class JournalTransport : public macsim::iokit::Transport {
public:
    explicit JournalTransport(std::shared_ptr<macsim::iokit::KernelTransport> kernel)
        : m_kernel(std::move(kernel)) {}

    kern_return_t matchServices(const std::string &className,
                                std::vector<uint64_t> *services) override {
        return m_kernel->matchServices(className, services);
    }
    kern_return_t open(uint64_t service, const macsim::iokit::TaskIdentity &task, uint32_t type,
                       uint64_t *connection) override {
        return m_kernel->open(service, task, type, connection);
    }
    kern_return_t close(uint64_t connection) override { return m_kernel->close(connection); }
    kern_return_t callMethod(uint64_t connection, const macsim::iokit::MethodCall &call) override {
        Crossed crossed{call.selector,
                        call.structInSize,
                        call.structOutSize != nullptr ? *call.structOutSize : 0,
                        {}};
        if (call.structIn != nullptr) {
            const auto *bytes = static_cast<const uint8_t *>(call.structIn);
            crossed.in.assign(bytes, bytes + std::min<size_t>(call.structInSize, 4200));
        }
        const size_t room = crossed.structOut;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_calls.push_back(std::move(crossed));
        }
        const kern_return_t result = m_kernel->callMethod(connection, call);
        if (reportRoom && call.structOutSize != nullptr) {
            *call.structOutSize = room;
        }
        return result;
    }

    // When set, every call reports its whole output room back, as a driver
    // does that does not say how much of it was written.
    std::atomic<bool> reportRoom{false};

    // The calls of the selectors given (all when empty), oldest first.
    std::vector<Crossed> calls(std::vector<uint32_t> selectors = {}) {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<Crossed> out;
        for (const Crossed &call : m_calls) {
            if (selectors.empty() ||
                std::find(selectors.begin(), selectors.end(), call.selector) != selectors.end()) {
                out.push_back(call);
            }
        }
        return out;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.clear();
    }

private:
    std::shared_ptr<macsim::iokit::KernelTransport> m_kernel;
    std::mutex m_mutex;
    std::vector<Crossed> m_calls;
};

// The driver loaded and reachable through the user-space IOKit calls.
class KextTest : public ::testing::Test {
protected:
    void SetUp() override {
        kernel = std::make_shared<macsim::iokit::KernelTransport>();
        service =
            kernel->loadDriver("com_norvane_halcyra_main_v2", "com_norvane_halcyra_userclient_v2");
        ASSERT_NE(service, nullptr);
        main = OSDynamicCast(com_norvane_halcyra_main_v2, service);
        ASSERT_NE(main, nullptr);
        journal = std::make_shared<JournalTransport>(kernel);
        macsim::iokit::setTransport(journal);
    }

    void TearDown() override {
        macsim::iokit::setTransport(nullptr);
        journal.reset();
        kernel.reset();
    }

    // The storage stack's name of the disk registered as `mediaName`.
    static std::string bsdName(const std::string &mediaName) {
        for (const auto &media : macsim::kernel::StorageStack::instance().media()) {
            if (media.mediaName == "VaneDisk " + mediaName + " Media") {
                return media.bsdName;
            }
        }
        return "";
    }

    // Another process that opens the driver and holds it.
    struct OtherProcess {
        explicit OtherProcess(IOService *service) : task(UInt32(::getuid())) {
            EXPECT_EQ(macsim::kernel::Connection::open(service, task, 0, &connection),
                      kIOReturnSuccess);
        }
        IOReturn call(UInt32 selector, const void *in = nullptr, size_t inSize = 0,
                      UInt64 *scalar = nullptr, void *out = nullptr, size_t outSize = 0) {
            UInt32 count = scalar != nullptr ? 1 : 0;
            size_t size = outSize;
            return connection->call(selector, {}, in, inSize, scalar, &count, out,
                                    out != nullptr ? &size : nullptr);
        }
        macsim::kernel::Task task;
        std::unique_ptr<macsim::kernel::Connection> connection;
    };

    std::shared_ptr<macsim::iokit::KernelTransport> kernel;
    std::shared_ptr<JournalTransport> journal;
    IOService *service = nullptr;
    com_norvane_halcyra_main_v2 *main = nullptr;
};

} // namespace kexttest
