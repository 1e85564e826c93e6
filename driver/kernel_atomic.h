#pragma once

// Plain loads and stores of the words that I/O threads read without a lock;
// the kernel's own atomic operations (read-modify-write) are in OSAtomic.h.
namespace driver {

template <typename T> inline T atomicLoad(const volatile T *address) {
    return __atomic_load_n(address, __ATOMIC_SEQ_CST);
}

template <typename T, typename V> inline void atomicStore(volatile T *address, V value) {
    __atomic_store_n(address, T(value), __ATOMIC_SEQ_CST);
}

} // namespace driver
