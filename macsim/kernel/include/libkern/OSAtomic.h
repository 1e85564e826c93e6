#pragma once

// Atomic operations on kernel memory. Each returns the value the memory held
// before the operation and is a full barrier, as the kernel's are.

#include <libkern/OSTypes.h>

inline SInt32 OSAddAtomic(SInt32 amount, volatile SInt32 *address) {
    return __atomic_fetch_add(address, amount, __ATOMIC_SEQ_CST);
}

inline SInt32 OSIncrementAtomic(volatile SInt32 *address) {
    return OSAddAtomic(1, address);
}

inline SInt32 OSDecrementAtomic(volatile SInt32 *address) {
    return OSAddAtomic(-1, address);
}

inline UInt8 OSBitOrAtomic8(UInt32 mask, volatile UInt8 *address) {
    return __atomic_fetch_or(address, UInt8(mask), __ATOMIC_SEQ_CST);
}

inline UInt8 OSBitAndAtomic8(UInt32 mask, volatile UInt8 *address) {
    return __atomic_fetch_and(address, UInt8(mask), __ATOMIC_SEQ_CST);
}

inline UInt8 OSBitXorAtomic8(UInt32 mask, volatile UInt8 *address) {
    return __atomic_fetch_xor(address, UInt8(mask), __ATOMIC_SEQ_CST);
}

// Stores `newValue` when the memory still holds `oldValue`; true when it did.
inline Boolean OSCompareAndSwap8(UInt8 oldValue, UInt8 newValue, volatile UInt8 *address) {
    return __atomic_compare_exchange_n(address, &oldValue, newValue, false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST);
}

inline Boolean OSCompareAndSwap(UInt32 oldValue, UInt32 newValue, volatile UInt32 *address) {
    return __atomic_compare_exchange_n(address, &oldValue, newValue, false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST);
}

inline Boolean OSCompareAndSwapPtr(void *oldValue, void *newValue, void *volatile *address) {
    return __atomic_compare_exchange_n(address, &oldValue, newValue, false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST);
}

inline void OSMemoryBarrier() {
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
}
