/*
 * Builds the core library's exceptions: captures and demangles the stack for each one, formats
 * messages of any length, and maps errno values to exception classes in two families, the general
 * one and the dedup client's. Both errno throwers set errno before formatting so that "%m" names
 * the value being reported, then choose the class with a switch, falling back to each family's
 * base class. Exception::_setBacktrace passes every platform symbol line through
 * detail::backtraceLine, which demangles the name between "(" and "+".
 */
#include "core/lib/exception/exception.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <typeinfo>

namespace vanenvk {
namespace exception {

namespace {

// Demangled C++ name, or the name as given when it is not a mangled one.
std::string demangle(const char *name) {
    int status = 0;
    // __cxa_demangle returns a malloc'd buffer; a nonzero status means the name was not demangled,
    // and any buffer is freed before returning the input unchanged.
    char *plain = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    if (plain == nullptr || status != 0) {
        std::free(plain);
        return name;
    }
    std::string result(plain);
    std::free(plain);
    return result;
}

// The general family: every class carries errnoValue as its error code, and EPERM and EACCES both
// map to NoPerm.
[[noreturn]] void throwCore(int errnoValue, const std::string &what) {
    switch (errnoValue) {
    case EPERM:
    case EACCES:
        throw NoPerm(errnoValue, "%s", what.c_str());
    case ENOENT:
        throw NotFound(errnoValue, "%s", what.c_str());
    case EIO:
        throw IOError(errnoValue, "%s", what.c_str());
    case EEXIST:
        throw Exist(errnoValue, "%s", what.c_str());
    case ENOSPC:
        throw NoSpace(errnoValue, "%s", what.c_str());
    case EROFS:
        throw FsReadonly(errnoValue, "%s", what.c_str());
    case EDQUOT:
        throw NoQuota(errnoValue, "%s", what.c_str());
    default:
        throw Exception(errnoValue, "%s", what.c_str());
    }
}

} // namespace

std::string sprintf(const char *format, ...) {
    // Most messages fit this 128-byte buffer. Longer ones are formatted twice: a 200-character
    // result makes the first pass return 200, the string is sized 201 for the terminator, and the
    // second pass fills it.
    char buffer[128];
    va_list args;
    va_start(args, format);
    const int length = std::vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    if (length < 0) {
        return std::string();
    }
    if (static_cast<size_t>(length) < sizeof(buffer)) {
        return std::string(buffer, static_cast<size_t>(length));
    }
    std::string result(static_cast<size_t>(length) + 1, '\0');
    // The first vsnprintf consumed args, so the list must be started again before reuse.
    va_start(args, format);
    const int second = std::vsnprintf(&result[0], result.size(), format, args);
    va_end(args);
    // Drops the terminator; taking the smaller length keeps the size within what the first pass
    // allocated.
    result.resize(second < 0 ? 0 : static_cast<size_t>(second < length ? second : length));
    return result;
}

namespace detail {

// "prog(_ZN1a1bEv+0x1c) [0x4005]" at index 3, pid 42 becomes "#3 (42) prog(a::b()+0x1c) [0x4005]".
// A line without "(", a "+" after it and a ")" after that, or with nothing between "(" and "+", is
// appended unchanged.
std::string backtraceLine(std::size_t index, unsigned pid, const std::string &symbol) {
    std::string line = "#" + std::to_string(index) + " (" + std::to_string(pid) + ") ";
    const size_t open = symbol.find('(');
    const size_t plus = open == std::string::npos ? std::string::npos : symbol.find('+', open);
    const size_t close = plus == std::string::npos ? std::string::npos : symbol.find(')', plus);
    if (close == std::string::npos || plus == open + 1) {
        return line + symbol;
    }
    line.append(symbol, 0, open);
    line += '(';
    line += demangle(symbol.substr(open + 1, plus - open - 1).c_str());
    line += '+';
    line.append(symbol, plus + 1, std::string::npos);
    return line;
}

} // namespace detail

void Exception::_setBacktrace() {
    void *frames[64];
    // At most 64 frames, the first of them inside this method and the constructor that called it.
    const int count = ::backtrace(frames, 64);
    const unsigned pid = static_cast<unsigned>(::getpid());
    // The symbol strings live in one malloc'd block, so freeing the array frees them all; when it
    // fails, the stack stays empty.
    char **symbols = ::backtrace_symbols(frames, count);
    if (symbols == nullptr) {
        return;
    }
    for (int i = 0; i < count; ++i) {
        m_backtrace.push_back(detail::backtraceLine(static_cast<std::size_t>(i), pid, symbols[i]));
    }
    std::free(symbols);
}

std::string Exception::getExceptionName() const {
    // Exception is polymorphic, so typeid gives the thrown subclass, not Exception.
    return demangle(typeid(*this).name());
}

Json::Value Exception::toJson() const {
    Json::Value result(Json::objectValue);
    result["name"] = getExceptionName();
    result["error_code"] = m_errorCode;
    result["error_params"] = m_errorParams;
    result["error_msg"] = m_what;
    return result;
}

void Exception::dump() const {
    std::fprintf(stderr, "===== Exception Dump Start =====\n");
    std::fprintf(stderr, "Exception class: %s\n", getExceptionName().c_str());
    std::fprintf(stderr, "Exception what: %s\n", m_what.c_str());
    for (const std::string &line : m_backtrace) {
        std::fprintf(stderr, "%s\n", line.c_str());
    }
    std::fprintf(stderr, "===== Exception Dump End =====\n");
}

void throwErrnoError(int errnoValue, const char *message) {
    // "%m" names the current errno: make it the one reported, and format before
    // the exception is built, since capturing the stack may change errno.
    errno = errnoValue;
    throwCore(errnoValue, vanenvk::exception::sprintf("%s, errno=[%d/%m]", message, errnoValue));
}

namespace DedupEngine {
namespace detail {

// Unlike throwCore, it also maps ENXIO, ENOTDIR and EAGAIN. NoPerm, FileNotExist and the like
// resolve to the general classes, while FileExist, NotDir and DedupException resolve to
// DedupEngine's own, since that namespace's declarations are found first.
void throwErrno(int errnoValue, const std::string &message) {
    errno = errnoValue;
    const std::string what = vanenvk::exception::sprintf("%s, [%m]", message.c_str());
    switch (errnoValue) {
    case EPERM:
    case EACCES:
        throw NoPerm("%s", what.c_str());
    case ENOENT:
        throw FileNotExist(ENOENT, "%s", what.c_str());
    case EIO:
        throw IOError("%s", what.c_str());
    case ENXIO:
        throw NoSuchAddress("%s", what.c_str());
    case EEXIST:
        throw FileExist("%s", what.c_str());
    case ENOTDIR:
        throw NotDir("%s", what.c_str());
    case ENOSPC:
        throw NoSpace("%s", what.c_str());
    case EROFS:
        throw FsReadonly("%s", what.c_str());
    case EAGAIN:
        throw Locked("%s", what.c_str());
    case EDQUOT:
        throw NoQuota("%s", what.c_str());
    default:
        throw DedupException("%s", what.c_str());
    }
}

} // namespace detail
} // namespace DedupEngine

} // namespace exception
} // namespace vanenvk
