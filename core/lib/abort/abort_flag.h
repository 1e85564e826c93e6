#pragma once

// Abort flags are plain ints owned by one thread and polled by others (before
// every wait of the socket layer, by the abort objects of searches, ...).
// Every read and write of such a flag goes through these two, so the polling
// is free of data races without changing the flag's type.
namespace vanenvk {

inline bool IsAbortFlagSet(const int *flag) {
    return flag != nullptr && __atomic_load_n(flag, __ATOMIC_RELAXED) != 0;
}

inline void SetAbortFlag(int *flag, int value) {
    if (flag != nullptr) {
        __atomic_store_n(flag, value, __ATOMIC_SEQ_CST);
    }
}

} // namespace vanenvk
