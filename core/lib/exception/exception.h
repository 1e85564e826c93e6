#pragma once

#include <json/value.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace vanenvk {
namespace exception {

// printf into a string of any length; the empty string when formatting fails.
std::string sprintf(const char *format, ...);

namespace detail {
// One line of an exception's stack: "#<index> (<pid>) " and the platform's
// symbol line, with the mangled name between "(" and "+" demangled.
std::string backtraceLine(std::size_t index, unsigned pid, const std::string &symbol);
} // namespace detail

// Root of the core library's exceptions. Each one carries its message, the
// stack at the moment it was built, an error code (the errno for exceptions
// raised from a failed system call, else 0) and a JSON object of parameters.
class Exception : public std::exception {
public:
    template <typename... Args> explicit Exception(const char *format, Args &&...args) {
        _setErrorParams(Json::Value(Json::objectValue));
        _setBacktrace();
        updateWhat(vanenvk::exception::sprintf(format, std::forward<Args>(args)...));
    }

    template <typename... Args> Exception(int errorCode, const char *format, Args &&...args) {
        _setErrorParams(Json::Value(Json::objectValue));
        _setErrorCode(errorCode);
        _setBacktrace();
        updateWhat(vanenvk::exception::sprintf(format, std::forward<Args>(args)...));
    }

    ~Exception() override = default;

    const char *what() const noexcept override { return m_what.c_str(); }

    std::vector<std::string> getBacktrace() const { return m_backtrace; }
    int getErrorCode() const { return m_errorCode; }
    Json::Value getErrorParams() const { return m_errorParams; }
    // The demangled name of the dynamic type, e.g. "vanenvk::exception::NoPerm".
    std::string getExceptionName() const;
    Json::Value toJson() const;
    // Class, message and stack to standard error.
    void dump() const;

    void _setErrorCode(int errorCode) { m_errorCode = errorCode; }
    void _setErrorParams(const Json::Value &params) { m_errorParams = params; }
    void _setBacktrace();
    void updateWhat(const std::string &what) { m_what = what; }
    void updateWhat(std::string &&what) { m_what = std::move(what); }

private:
    std::string m_what;
    std::vector<std::string> m_backtrace;
    int32_t m_errorCode = 0;
    Json::Value m_errorParams;
};

#define VANENVK_DECLARE_EXCEPTION(Name, Base)                                                      \
    class Name : public Base {                                                                     \
    public:                                                                                        \
        using Base::Base;                                                                          \
    }

VANENVK_DECLARE_EXCEPTION(NoPerm, Exception);
VANENVK_DECLARE_EXCEPTION(NotFound, Exception);
VANENVK_DECLARE_EXCEPTION(IOError, Exception);
VANENVK_DECLARE_EXCEPTION(Exist, Exception);
VANENVK_DECLARE_EXCEPTION(NoSpace, Exception);
VANENVK_DECLARE_EXCEPTION(FsReadonly, Exception);
VANENVK_DECLARE_EXCEPTION(NoQuota, Exception);
VANENVK_DECLARE_EXCEPTION(TypeError, Exception);
VANENVK_DECLARE_EXCEPTION(InvalidArgument, Exception);
VANENVK_DECLARE_EXCEPTION(DataCorrupt, Exception);
VANENVK_DECLARE_EXCEPTION(StopConditionMet, Exception);
VANENVK_DECLARE_EXCEPTION(FileNotExist, Exception);
VANENVK_DECLARE_EXCEPTION(Locked, Exception);
VANENVK_DECLARE_EXCEPTION(NoSuchAddress, Exception);
VANENVK_DECLARE_EXCEPTION(DedupException, Exception);
VANENVK_DECLARE_EXCEPTION(NotSupportNewerVersion, Exception);
VANENVK_DECLARE_EXCEPTION(NotSupportOlderVersion, Exception);

// Throws the class that matches errnoValue (NoPerm for EPERM/EACCES, NotFound,
// IOError, Exist, NoSpace, FsReadonly, NoQuota; Exception otherwise), carrying
// errnoValue as its error code and "<message>, errno=[<n>/<text>]" as message.
[[noreturn]] void throwErrnoError(int errnoValue, const char *message);

// As above with the calling thread's errno, read before anything else runs.
template <typename... Args> [[noreturn]] void throwErrnoError(const char *format, Args &&...args) {
    const int saved = errno;
    const std::string message = vanenvk::exception::sprintf(format, std::forward<Args>(args)...);
    throwErrnoError(saved, message.c_str());
}

namespace DedupEngine {

VANENVK_DECLARE_EXCEPTION(DedupException, Exception);
VANENVK_DECLARE_EXCEPTION(WriteBufferFull, DedupException);
VANENVK_DECLARE_EXCEPTION(FileExist, DedupException);
VANENVK_DECLARE_EXCEPTION(NotDir, DedupException);

namespace detail {
[[noreturn]] void throwErrno(int errnoValue, const std::string &message);
} // namespace detail

// The dedup client's errno thrower: "<message>, [<errno text>]"; only
// FileNotExist carries a code (ENOENT), the others 0.
template <typename... Args> [[noreturn]] void throwErrnoError(const char *format, Args &&...args) {
    const int saved = errno;
    detail::throwErrno(saved, vanenvk::exception::sprintf(format, std::forward<Args>(args)...));
}

} // namespace DedupEngine

#undef VANENVK_DECLARE_EXCEPTION

} // namespace exception
} // namespace vanenvk
