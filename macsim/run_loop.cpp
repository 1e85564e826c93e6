/*
 * Implements reference-counted run loops, run-loop sources and Mach-port wrappers over a
 * process-wide port table. A message sent with sendToPort goes to the port's source. The source
 * either buffers it or posts it to the run loop it is attached to, and CFRunLoopRun then pops it
 * on that loop's own thread and calls the source's handle. Messages that come before a source
 * exists wait in the port entry, and those that come before the source is attached wait in the
 * source. Nothing sent between CFMachPortCreateWithPort, CFMachPortCreateRunLoopSource and
 * CFRunLoopAddSource is lost, and every queued message holds a reference to its source.
 */
#include "macsim/cf_object.h"

#include <map>
#include <utility>

// Takes a reference only while the count is above zero, so an object whose last reference is
// already gone is never revived; a failed compare_exchange_weak reloads count and the loop tries
// again.
bool MacsimCF::tryRetain() {
    int count = refs.load();
    while (count > 0) {
        if (refs.compare_exchange_weak(count, count + 1)) {
            return true;
        }
    }
    return false;
}

namespace macsim {
namespace cf {

// A thread's run loop: a queue of work guarded by mutex, with wake signalled whenever work or a
// stop request arrives.
struct RunLoop : MacsimCF {
    // Drops the source references held by work that never ran.
    ~RunLoop() override {
        for (const Work &item : work) {
            CFRelease(asCF(item.source));
        }
    }

    // A message for a source, holding a reference to the source.
    struct Work {
        Source *source;
        Message message;
    };

    void post(Source *source, const Message &message) {
        // The queued item keeps its own reference, so the source outlives the queue even if its
        // owner releases it; a source whose count already reached zero is being freed and gets no
        // work.
        if (!source->tryRetain()) {
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            work.push_back({source, message});
        }
        wake.notify_one();
    }

    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Work> work;
    // Set by CFRunLoopStop and cleared by the CFRunLoopRun that sees it.
    bool stopRequested = false;
};

namespace {

// One allocated port: the source bound to it, if any, and the messages sent while no live source
// was bound.
struct PortEntry {
    // Not owned: the source takes itself out when it is freed.
    Source *source = nullptr;
    // Moved into the next source by CFMachPortCreateRunLoopSource.
    std::deque<Message> backlog;
};

struct PortTable {
    std::mutex mutex;
    std::map<mach_port_t, PortEntry> ports;
    // The next port name to hand out; allocatePort steps it by 4.
    mach_port_t next = 0x1003;
    // Remaining forced failures for CFMachPortCreateWithPort.
    int failCreates = 0;
};

PortTable &portTable() {
    static PortTable table;
    return table;
}

struct MachPort : MacsimCF {
    mach_port_t port = MACH_PORT_NULL;
    CFMachPortCallBack callout = nullptr;
    void *info = nullptr;
};

struct MachPortSource : Source {
    // The source keeps its MachPort alive by taking a reference, which the destructor gives back.
    explicit MachPortSource(MachPort *owner) : machPort(owner) { machPort->refs++; }
    ~MachPortSource() override {
        {
            PortTable &table = portTable();
            std::lock_guard<std::mutex> lock(table.mutex);
            auto entry = table.ports.find(machPort->port);
            // Clears the entry only if it still points here: a later CFMachPortCreateRunLoopSource
            // for the same port may have replaced this source, and the newer one must keep
            // receiving.
            if (entry != table.ports.end() && entry->second.source == this) {
                entry->second.source = nullptr;
            }
        }
        CFRelease(asCF(machPort));
    }
    void handle(const Message &message) override {
        // Only size, local port and id are filled; the rest stays zero. This runs on the run
        // loop's thread, inside CFRunLoopRun.
        mach_msg_header_t header{};
        header.msgh_size = sizeof header;
        header.msgh_local_port = machPort->port;
        header.msgh_id = message.id;
        machPort->callout(machPort, &header, sizeof header, machPort->info);
    }
    MachPort *machPort;
};

// Frees the thread's run loop with the thread.
struct CurrentLoop {
    ~CurrentLoop() {
        if (loop != nullptr) {
            CFRelease(asCF(loop));
        }
    }
    RunLoop *loop = nullptr;
};

// Each thread lazily gets its own loop, released by the destructor when the thread ends.
thread_local CurrentLoop t_current;

// A static object handed out as kCFRunLoopDefaultMode; CFRelease leaves it alone.
const Text g_defaultMode("kCFRunLoopDefaultMode");

} // namespace

Source::~Source() {
    if (loop != nullptr) {
        CFRelease(asCF(loop));
    }
}

void Source::deliver(const Message &message) {
    // The source mutex is held while posting, so messages reach the loop in delivery order and
    // never race with attach or detach; the lock order is source mutex, then loop mutex.
    std::lock_guard<std::mutex> lock(mutex);
    if (loop != nullptr) {
        loop->post(this, message);
    } else {
        backlog.push_back(message);
    }
}

void Source::attach(RunLoop *target) {
    std::lock_guard<std::mutex> lock(mutex);
    // A source belongs to at most one loop: adding it to a second loop, or adding it to a null
    // loop, does nothing.
    if (loop != nullptr || target == nullptr) {
        return;
    }
    target->refs++;
    loop = target;
    // Messages buffered before the attach are queued first, oldest first.
    for (const Message &message : backlog) {
        loop->post(this, message);
    }
    backlog.clear();
}

void Source::detach(RunLoop *target) {
    RunLoop *old = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Removing a source from a loop it is not attached to is ignored.
        if (loop == nullptr || loop != target) {
            return;
        }
        old = loop;
        loop = nullptr;
    }
    // Work already queued for this source stays in the loop's queue; CFRunLoopRun skips it because
    // the source's loop no longer matches.
    CFRelease(asCF(old));
}

mach_port_t allocatePort() {
    PortTable &table = portTable();
    std::lock_guard<std::mutex> lock(table.mutex);
    // Example: the first call returns 0x1003 and the next 0x1007. operator[] creates the empty
    // entry that makes the port known to portExists, sendToPort and CFMachPortCreateWithPort.
    const mach_port_t port = table.next;
    table.next += 4;
    table.ports[port];
    return port;
}

bool portExists(mach_port_t port) {
    PortTable &table = portTable();
    std::lock_guard<std::mutex> lock(table.mutex);
    return table.ports.count(port) != 0;
}

void sendToPort(mach_port_t port, int32_t id) {
    Message message;
    message.id = id;
    PortTable &table = portTable();
    std::lock_guard<std::mutex> lock(table.mutex);
    auto entry = table.ports.find(port);
    // A send to a port that was never allocated is dropped.
    if (entry == table.ports.end()) {
        return;
    }
    // A source whose count already reached zero is being freed and counts as absent, so the
    // message waits in the port backlog for the next source.
    if (entry->second.source != nullptr && entry->second.source->tryRetain()) {
        entry->second.source->deliver(message);
        CFRelease(asCF(entry->second.source));
    } else {
        entry->second.backlog.push_back(message);
    }
}

} // namespace cf

void failMachPortCreates(int count) {
    cf::PortTable &table = cf::portTable();
    std::lock_guard<std::mutex> lock(table.mutex);
    table.failCreates = count;
}

} // namespace macsim

using macsim::cf::asCF;

const CFStringRef kCFRunLoopDefaultMode = &macsim::cf::g_defaultMode;

CFRunLoopRef CFRunLoopGetCurrent() {
    // Created on the first call and owned by t_current, which releases it when the thread ends.
    if (macsim::cf::t_current.loop == nullptr) {
        macsim::cf::t_current.loop = new macsim::cf::RunLoop;
    }
    return asCF(macsim::cf::t_current.loop);
}

void CFRunLoopRun() {
    auto *loop = static_cast<macsim::cf::RunLoop *>(CFRunLoopGetCurrent());
    for (;;) {
        macsim::cf::RunLoop::Work work{};
        {
            std::unique_lock<std::mutex> lock(loop->mutex);
            // The predicate guards against spurious wake-ups. A stop requested while no run was
            // active is still set, so it ends this run at once.
            loop->wake.wait(lock, [loop] { return loop->stopRequested || !loop->work.empty(); });
            // The stop is checked before work, so queued messages stay for the next run; resetting
            // the flag makes one stop end only one run.
            if (loop->stopRequested) {
                loop->stopRequested = false;
                return;
            }
            work = loop->work.front();
            loop->work.pop_front();
        }
        // A source removed meanwhile no longer gets its messages.
        bool attached = false;
        {
            std::lock_guard<std::mutex> lock(work.source->mutex);
            attached = work.source->loop == loop;
        }
        if (attached) {
            // The handler runs with no lock held, so it may add or remove sources or stop this
            // loop.
            work.source->handle(work.message);
        }
        // Drops the reference that post took, which may free the source.
        CFRelease(asCF(work.source));
    }
}

void CFRunLoopStop(CFRunLoopRef loopRef) {
    auto *loop = static_cast<macsim::cf::RunLoop *>(loopRef);
    // The stopped thread may leave at once and free its loop with itself:
    // the loop is held until the wake-up is out.
    if (loop == nullptr || !loop->tryRetain()) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(loop->mutex);
        loop->stopRequested = true;
    }
    loop->wake.notify_all();
    CFRelease(asCF(loop));
}

// The mode argument is ignored: every attached source is served by every run.
void CFRunLoopAddSource(CFRunLoopRef loop, CFRunLoopSourceRef source, CFStringRef) {
    if (loop == nullptr || source == nullptr) {
        return;
    }
    static_cast<macsim::cf::Source *>(source)->attach(static_cast<macsim::cf::RunLoop *>(loop));
}

void CFRunLoopRemoveSource(CFRunLoopRef loop, CFRunLoopSourceRef source, CFStringRef) {
    if (loop == nullptr || source == nullptr) {
        return;
    }
    static_cast<macsim::cf::Source *>(source)->detach(static_cast<macsim::cf::RunLoop *>(loop));
}

CFMachPortRef CFMachPortCreateWithPort(CFAllocatorRef, mach_port_t port, CFMachPortCallBack callout,
                                       CFMachPortContext *context, Boolean *shouldFreeInfo) {
    // shouldFreeInfo is always reported false, and of the context only info is kept.
    if (shouldFreeInfo != nullptr) {
        *shouldFreeInfo = false;
    }
    {
        macsim::cf::PortTable &table = macsim::cf::portTable();
        std::lock_guard<std::mutex> lock(table.mutex);
        // A forced failure is used up before the port is checked, so each counted call fails
        // whatever its arguments.
        if (table.failCreates > 0) {
            --table.failCreates;
            return nullptr;
        }
        if (table.ports.count(port) == 0 || callout == nullptr) {
            return nullptr;
        }
    }
    auto *machPort = new macsim::cf::MachPort;
    machPort->port = port;
    machPort->callout = callout;
    machPort->info = context != nullptr ? context->info : nullptr;
    return asCF(machPort);
}

CFRunLoopSourceRef CFMachPortCreateRunLoopSource(CFAllocatorRef, CFMachPortRef portRef, CFIndex) {
    auto *machPort = static_cast<macsim::cf::MachPort *>(portRef);
    if (machPort == nullptr) {
        return nullptr;
    }
    auto *source = new macsim::cf::MachPortSource(machPort);
    macsim::cf::PortTable &table = macsim::cf::portTable();
    std::lock_guard<std::mutex> lock(table.mutex);
    // The new source replaces any earlier source recorded for this port.
    macsim::cf::PortEntry &entry = table.ports[machPort->port];
    entry.source = source;
    // The source is not attached yet, so deliver keeps these in its own backlog until
    // CFRunLoopAddSource.
    for (const macsim::cf::Message &message : entry.backlog) {
        source->deliver(message);
    }
    entry.backlog.clear();
    return asCF(source);
}

Boolean CFStringGetCString(CFStringRef string, char *buffer, CFIndex bufferSize,
                           CFStringEncoding encoding) {
    // Only strings made as Text qualify, and the buffer needs room for the terminator: a
    // 3-character string needs a bufferSize of at least 4. On failure nothing is written.
    const auto *text = dynamic_cast<const macsim::cf::Text *>(string);
    if (text == nullptr || buffer == nullptr || encoding != kCFStringEncodingUTF8 ||
        bufferSize <= 0 || static_cast<size_t>(bufferSize) <= text->text.size()) {
        return false;
    }
    text->text.copy(buffer, text->text.size());
    buffer[text->text.size()] = '\0';
    return true;
}

CFTypeRef CFRetain(CFTypeRef object) {
    if (object != nullptr) {
        const_cast<MacsimCF *>(static_cast<const MacsimCF *>(object))->refs++;
    }
    return object;
}

void CFRelease(CFTypeRef object) {
    if (object == nullptr) {
        return;
    }
    auto *cf = const_cast<MacsimCF *>(static_cast<const MacsimCF *>(object));
    // The default mode is a static object and must never be deleted.
    if (cf == &macsim::cf::g_defaultMode) {
        return;
    }
    if (--cf->refs == 0) {
        delete cf;
    }
}
