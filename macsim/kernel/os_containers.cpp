/*
 * Provides the class table that creates objects by name, plus the OSString and OSArray containers
 * built on IOMalloc. registerClass maps a name to a factory and replaces any earlier entry for
 * that name. createObject calls the factory outside the table lock. OSString owns a copy of its
 * text, terminator included; OSArray keeps a retained pointer per element in a buffer that doubles
 * when full.
 */
#include <IOKit/IOLib.h>
#include <libkern/c++/OSArray.h>
#include <libkern/c++/OSString.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace macsim::kernel {
namespace {

struct ClassTable {
    std::mutex mutex;
    std::map<std::string, ClassFactory> factories;
};

ClassTable &classTable() {
    // Allocated once and never destroyed, so registrations persist for the whole process.
    static ClassTable *table = new ClassTable;
    return *table;
}

} // namespace

bool registerClass(const char *name, ClassFactory factory) {
    ClassTable &table = classTable();
    std::lock_guard<std::mutex> lock(table.mutex);
    table.factories[name] = factory;
    return true;
}

OSObject *createObject(const char *name) {
    ClassFactory factory = nullptr;
    {
        ClassTable &table = classTable();
        std::lock_guard<std::mutex> lock(table.mutex);
        auto found = table.factories.find(name != nullptr ? name : "");
        if (found == table.factories.end()) {
            return nullptr;
        }
        factory = found->second;
    }
    // The factory runs without the lock held, so it can itself register or create classes without
    // deadlocking.
    return factory();
}

} // namespace macsim::kernel

OSString *OSString::withCString(const char *text) {
    if (text == nullptr) {
        return nullptr;
    }
    auto *string = OSTypeAlloc(OSString);
    if (string == nullptr) {
        return nullptr;
    }
    const size_t length = std::strlen(text);
    // length + 1 makes room for the terminating null, and free passes the same size to IOFree.
    string->m_text = static_cast<char *>(IOMalloc(length + 1));
    if (string->m_text == nullptr) {
        string->release();
        return nullptr;
    }
    std::memcpy(string->m_text, text, length + 1);
    string->m_length = length;
    return string;
}

const char *OSString::getCStringNoCopy() const {
    return m_text;
}

unsigned int OSString::getLength() const {
    return static_cast<unsigned int>(m_length);
}

bool OSString::isEqualTo(const char *text) const {
    return text != nullptr && std::strcmp(m_text, text) == 0;
}

void OSString::free() {
    if (m_text != nullptr) {
        IOFree(m_text, m_length + 1);
        m_text = nullptr;
    }
    OSObject::free();
}

// A zero capacity leaves no buffer; the first setObject then allocates one slot.
OSArray *OSArray::withCapacity(unsigned int capacity) {
    auto *array = OSTypeAlloc(OSArray);
    if (array == nullptr) {
        return nullptr;
    }
    if (capacity > 0) {
        array->m_items = static_cast<OSObject **>(IOMalloc(capacity * sizeof(OSObject *)));
        if (array->m_items == nullptr) {
            array->release();
            return nullptr;
        }
        array->m_capacity = capacity;
    }
    return array;
}

unsigned int OSArray::getCount() const {
    return m_count;
}

OSObject *OSArray::getObject(unsigned int index) const {
    return index < m_count ? m_items[index] : nullptr;
}

bool OSArray::setObject(OSObject *object) {
    if (object == nullptr) {
        return false;
    }
    if (m_count == m_capacity) {
        // Growth doubles, 0 to 1, 1 to 2, 2 to 4. If the allocation fails, the array is left
        // unchanged and false is returned.
        const unsigned int capacity = m_capacity == 0 ? 1 : m_capacity * 2;
        auto *items = static_cast<OSObject **>(IOMalloc(capacity * sizeof(OSObject *)));
        if (items == nullptr) {
            return false;
        }
        if (m_count > 0) {
            std::memcpy(items, m_items, m_count * sizeof(OSObject *));
        }
        if (m_items != nullptr) {
            IOFree(m_items, m_capacity * sizeof(OSObject *));
        }
        m_items = items;
        m_capacity = capacity;
    }
    object->retain();
    m_items[m_count++] = object;
    return true;
}

void OSArray::removeObject(unsigned int index) {
    if (index >= m_count) {
        return;
    }
    OSObject *object = m_items[index];
    // Later items shift down one place to keep their order. For example, removing index 1 of [a,
    // b, c] leaves [a, c], and b is released only after the array is consistent.
    std::memmove(m_items + index, m_items + index + 1, (m_count - index - 1) * sizeof(OSObject *));
    --m_count;
    object->release();
}

// Compares pointers, not contents, and returns -1 when the object is absent.
int OSArray::getIndex(const OSObject *object) const {
    for (unsigned int i = 0; i < m_count; ++i) {
        if (m_items[i] == object) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Releases items from the last down, then frees the buffer, before the base free runs.
void OSArray::free() {
    while (m_count > 0) {
        m_items[--m_count]->release();
    }
    if (m_items != nullptr) {
        IOFree(m_items, m_capacity * sizeof(OSObject *));
        m_items = nullptr;
    }
    OSObject::free();
}
