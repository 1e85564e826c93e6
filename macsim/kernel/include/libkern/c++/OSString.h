#pragma once

#include <libkern/c++/OSObject.h>

// An immutable, reference-counted C string.
class OSString : public OSObject {
public:
    // A copy of `text`; null for a null text or when memory is short.
    static OSString *withCString(const char *text);

    const char *getCStringNoCopy() const;
    unsigned int getLength() const;
    bool isEqualTo(const char *text) const;

protected:
    OSString() = default;
    void free() override;

private:
    char *m_text = nullptr;
    size_t m_length = 0;
};
