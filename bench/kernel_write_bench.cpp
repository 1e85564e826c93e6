// The kernel side of a backup's write path in the simulated kernel: threads
// write 1 MiB blocks to the virtual disk while one popper takes the queued
// requests through the daemon's controller, beside memcpy of the same bytes
// twice (the copy into the driver's queue and the copy out of it).
#include "driver/com_norvane_halcyra_main_v2.h"
#include "driver/com_norvane_halcyra_userclient_v2.h"
#include "kext/io_connect.h"
#include "kext/io_controller.h"
#include "kext/kext_device.h"
#include "macsim/host_root.h"
#include "macsim/iokit/in_process/kernel_transport.h"
#include "macsim/kernel/storage_stack.h"
#include "testing/support/fake_tools.h"
#include "testing/support/temp_dir.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

const uint64_t MiB = 1048576;
const uint64_t kBlock = MiB;
const uint64_t kPerRun = 256 * MiB;
const uint64_t kDiskSize = 1024 * MiB;

// The driver loaded into this process, one disk added, nothing else running.
struct Rig {
    // The members are built in declaration order, so `root` exists before `env` points
    // HALCYRA_ROOT at it and before the fake kextstat is placed under it.
    Rig() : env("HALCYRA_ROOT", root.path()), kextstat(root.path(), "/usr/sbin/kextstat") {
        kernel = std::make_shared<macsim::iokit::KernelTransport>();
        // Naming the class links the driver's objects in, which registers it.
        IOService *service =
            kernel->loadDriver("com_norvane_halcyra_main_v2", "com_norvane_halcyra_userclient_v2");
        // `loaded` is true only when loadDriver returned an object of the main driver class.
        loaded = OSDynamicCast(com_norvane_halcyra_main_v2, service) != nullptr;
        // The in-process kernel becomes the transport until the destructor clears it.
        macsim::iokit::setTransport(kernel);
        // The fake kextstat is given an answer that lists the v2 bundle.
        kextstat.otherwise({"  171 0 0x1 0x2 0x3 com.norvane.halcyrakext-v2 (1.7) <5>\n", "", 0});
        ::mkdir(root.file("data").c_str(), 0700);
        ::mkdir(root.file("data/log").c_str(), 0700);
        // Because of `&&`, each step runs only if every earlier one succeeded; prepareKext and
        // init report success as 0.
        ok = loaded &&
             controller.prepareKext(IOConnect::kBundleV2,
                                    macsim::hostPath("/Library/Norvane/Halcyra/"
                                                     "HalcyraKextV2.kext")) == 0 &&
             controller.init(root.file("data"), false) == 0;
        // The 1024 MiB disk is added only when the driver started and the controller is ready.
        KextDevice *disk =
            ok ? controller.addDevice("bench", kDiskSize, root.file("cache"), false, false)
               : nullptr;
        ok = disk != nullptr;
        // The writers address the disk by its BSD name, found by matching the storage stack's
        // media name "VaneDisk <media name> Media".
        for (const auto &media : macsim::kernel::StorageStack::instance().media()) {
            if (disk != nullptr &&
                media.mediaName == "VaneDisk " + disk->getMediaName() + " Media") {
                bsd = media.bsdName;
            }
        }
        // A disk whose media never showed up leaves `bsd` empty, so the rig counts as failed.
        ok = ok && !bsd.empty();
    }
    // The controller is closed while the in-process transport is still installed; the transport is
    // cleared after.
    ~Rig() {
        controller.close();
        macsim::iokit::setTransport(nullptr);
    }

    vanetest::TempDir root;
    vanetest::ScopedEnv env;
    vanetest::FakeTool kextstat;
    std::shared_ptr<macsim::iokit::KernelTransport> kernel;
    IOController controller;
    std::string bsd;
    bool loaded = false;
    bool ok = false;
};

// A function-local static, built on the first call and shared by every argument of the benchmark,
// so the driver is loaded once per process.
Rig &rig() {
    static Rig instance;
    return instance;
}

void BM_KernelWritePath(benchmark::State &state) {
    Rig &r = rig();
    if (!r.ok) {
        state.SkipWithError("the simulated driver did not start");
        return;
    }
    const int writers = int(state.range(0));
    const std::vector<char> data(kBlock, 'x');
    for (auto _ : state) {
        std::atomic<uint64_t> popped{0};
        std::atomic<bool> stop{false};
        // The single popper drains the queue until it has counted every written byte and the
        // writers are done, or until popRequests fails.
        std::thread popper([&] {
            while (!stop || popped < kPerRun) {
                char *batch = nullptr;
                uint64_t length = 0;
                const int n = r.controller.popRequests(&batch, &length);
                if (n <= 0) {
                    // A negative count is an error; zero after `stop` means nothing more will
                    // come; zero before it means the writers are still busy, so it yields and asks
                    // again.
                    if (n < 0 || stop) {
                        break;
                    }
                    std::this_thread::yield();
                    continue;
                }
                uint64_t at = 0;
                // Each request is a header of kRequestHeaderSize bytes (id at offset 0, type at 8,
                // payload length at 20), followed by the payload for writes only; an id of 0 ends
                // the batch.
                while (at + kRequestHeaderSize <= length) {
                    uint32_t id = 0, type = 0;
                    uint64_t bytes = 0;
                    std::memcpy(&id, batch + at, 4);
                    if (id == 0) {
                        break;
                    }
                    std::memcpy(&type, batch + at + 8, 4);
                    std::memcpy(&bytes, batch + at + 20, 8);
                    // A write header with bytes = 1048576 moves `at` by the header plus 1 MiB; any
                    // other type moves it by the header alone.
                    at += kRequestHeaderSize + (type == kRequestTypeWrite ? bytes : 0);
                    if (type == kRequestTypeWrite) {
                        popped += bytes;
                    }
                }
                // The batch from popRequests is released here with free after every successful
                // pop.
                std::free(batch);
            }
        });
        std::vector<std::thread> threads;
        for (int t = 0; t < writers; ++t) {
            threads.emplace_back([&, t] {
                auto &stack = macsim::kernel::StorageStack::instance();
                // Each writer writes its own disjoint share at base = t * share: with 4 writers,
                // share = 64 MiB, so writer 3 starts at 192 MiB, and every share ends within the
                // 1024 MiB disk.
                const uint64_t share = kPerRun / uint64_t(writers);
                const uint64_t base = uint64_t(t) * share;
                for (uint64_t at = 0; at < share; at += kBlock) {
                    stack.write(r.bsd, base + at, data.data(), kBlock);
                }
            });
        }
        for (auto &thread : threads) {
            thread.join();
        }
        // The writers' returns do not mean the popper has seen every byte, so the loop waits for
        // all 256 MiB before telling the popper to stop.
        while (popped < kPerRun) {
            std::this_thread::yield();
        }
        stop = true;
        popper.join();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPerRun));
}
// Real time is used because the work runs on the writer and popper threads, not the timing thread.
BENCHMARK(BM_KernelWritePath)->Arg(1)->Arg(2)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

// The reference: the same bytes copied twice.
void BM_MemcpyTwice(benchmark::State &state) {
    // Each iteration copies 256 blocks of 1 MiB from source to queue and queue to out;
    // ClobberMemory keeps the copies from being optimised away.
    const std::vector<char> source(kBlock, 'x');
    std::vector<char> queue(kBlock);
    std::vector<char> out(kBlock);
    for (auto _ : state) {
        for (uint64_t at = 0; at < kPerRun; at += kBlock) {
            std::memcpy(queue.data(), source.data(), kBlock);
            std::memcpy(out.data(), queue.data(), kBlock);
            benchmark::ClobberMemory();
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPerRun));
}
BENCHMARK(BM_MemcpyTwice)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
