#pragma once

#include "core/lib/abort/abort_flag.h"
#include "lib/utils/aborter.h"

// An Aborter over an int flag owned by someone else (the daemon's
// service-abort flag): abort while the flag is non-zero. A null pointer never
// aborts. The flag is read live on every call, without a lock; the read is
// atomic because the owner sets the flag from another thread.
class FlagAborter : public Aborter {
public:
    explicit FlagAborter(const int *flag = nullptr) : m_flag(flag) {}

    bool ShouldAbort() override { return vanenvk::IsAbortFlagSet(m_flag); }

private:
    const int *m_flag;
};
