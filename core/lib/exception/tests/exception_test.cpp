/*
 * Tests the exception library: how the errno throwers map an error number to an exception class,
 * code and message, how exceptions render as JSON and as a stderr dump, and how backtrace lines
 * are built. The helper infoOf runs a callable, catches anything derived from Exception and
 * records its dynamic class name, error code and message. Table-driven cases can then compare all
 * three for each errno at once.
 */
#include "core/lib/exception/exception.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace ex = vanenvk::exception;

namespace {

// Snapshot of a caught exception; when nothing is thrown, infoOf returns it value-initialised
// (empty strings, code 0), so the table comparisons also fail after the ADD_FAILURE.
struct ThrownInfo {
    std::string name;
    int code;
    std::string what;
};

// Only Exception and its subclasses are caught here; any other exception type leaves infoOf and
// ends the test as an uncaught exception.
template <typename Fn> ThrownInfo infoOf(Fn fn) {
    try {
        fn();
    } catch (const ex::Exception &e) {
        return {e.getExceptionName(), e.getErrorCode(), e.what()};
    }
    ADD_FAILURE() << "nothing was thrown";
    return {};
}

} // namespace

// In the core table each listed errno picks its class, while getErrorCode returns the errno
// unchanged, even for 0 and -1, which fall back to the base Exception just as ENOTDIR does. The
// message is the text followed by ", errno=[<number>/<strerror>]".
TEST(ErrnoThrower, CoreTablePicksClassAndKeepsErrnoAsCode) {
    struct Case {
        int err;
        const char *name;
    };
    const Case cases[] = {
        {EPERM, "vanenvk::exception::NoPerm"},      {EACCES, "vanenvk::exception::NoPerm"},
        {ENOENT, "vanenvk::exception::NotFound"},   {EIO, "vanenvk::exception::IOError"},
        {EEXIST, "vanenvk::exception::Exist"},      {ENOSPC, "vanenvk::exception::NoSpace"},
        {EROFS, "vanenvk::exception::FsReadonly"},  {EDQUOT, "vanenvk::exception::NoQuota"},
        {ENOTDIR, "vanenvk::exception::Exception"}, {0, "vanenvk::exception::Exception"},
        {-1, "vanenvk::exception::Exception"},
    };
    for (const Case &c : cases) {
        errno = 0; // the text must follow the value given, not the current errno
        const ThrownInfo info = infoOf([&] { ex::throwErrnoError(c.err, "open failed"); });
        EXPECT_EQ(info.name, c.name) << c.err;
        EXPECT_EQ(info.code, c.err) << c.err;
        EXPECT_EQ(info.what, "open failed, errno=[" + std::to_string(c.err) + "/" +
                                 std::strerror(c.err) + "]");
    }
}

// This overload takes no errno argument, so it must read errno before it formats the printf
// arguments; the format mixes %s, %d and %u ahead of the appended errno suffix.
TEST(ErrnoThrower, VariadicFormReadsErrnoBeforeFormatting) {
    errno = EACCES;
    try {
        ex::throwErrnoError("%s:%d(%u) access file failed. path=[%s]", "path.cpp", 12, 77u, "/a/b");
    } catch (const ex::NoPerm &e) {
        EXPECT_EQ(e.getErrorCode(), EACCES);
        EXPECT_EQ(std::string(e.what()),
                  "path.cpp:12(77) access file failed. path=[/a/b], errno=[" +
                      std::to_string(EACCES) + "/" + std::strerror(EACCES) + "]");
        return;
    }
    FAIL() << "NoPerm expected";
}

// The dedup-engine thrower maps errno through its own table, mixing dedup-namespace classes with
// core ones; EINVAL gets the namespace base DedupException. Only FileNotExist keeps errno as its
// code, every other class reports 0, and the suffix is ", [<strerror>]" without the number.
TEST(ErrnoThrower, DedupTableGivesCodeOnlyToFileNotExist) {
    struct Case {
        int err;
        const char *name;
        int code;
    };
    const Case cases[] = {
        {EPERM, "vanenvk::exception::NoPerm", 0},
        {EACCES, "vanenvk::exception::NoPerm", 0},
        {ENOENT, "vanenvk::exception::FileNotExist", ENOENT},
        {EIO, "vanenvk::exception::IOError", 0},
        {ENXIO, "vanenvk::exception::NoSuchAddress", 0},
        {EEXIST, "vanenvk::exception::DedupEngine::FileExist", 0},
        {ENOTDIR, "vanenvk::exception::DedupEngine::NotDir", 0},
        {ENOSPC, "vanenvk::exception::NoSpace", 0},
        {EROFS, "vanenvk::exception::FsReadonly", 0},
        {EAGAIN, "vanenvk::exception::Locked", 0},
        {EDQUOT, "vanenvk::exception::NoQuota", 0},
        {EINVAL, "vanenvk::exception::DedupEngine::DedupException", 0},
    };
    for (const Case &c : cases) {
        const ThrownInfo info = infoOf([&] {
            // errno is set inside the lambda, right before the call, because this overload reads
            // errno itself.
            errno = c.err;
            ex::DedupEngine::throwErrnoError("[%u]%s:%d open %s", 5u, "seg.cpp", 9, "/x");
        });
        EXPECT_EQ(info.name, c.name) << c.err;
        EXPECT_EQ(info.code, c.code) << c.err;
        EXPECT_EQ(info.what, std::string("[5]seg.cpp:9 open /x, [") + std::strerror(c.err) + "]");
    }
}

// FileExist, thrown for EEXIST, derives from DedupException and so satisfies EXPECT_THROW;
// FileNotExist, thrown for ENOENT, lies outside that hierarchy and must reach only the second
// handler.
TEST(ErrnoThrower, DedupNamespaceCatchReceivesOnlyItsOwnClasses) {
    errno = EEXIST;
    EXPECT_THROW(ex::DedupEngine::throwErrnoError("exists"), ex::DedupEngine::DedupException);
    errno = ENOENT;
    try {
        ex::DedupEngine::throwErrnoError("missing");
    } catch (const ex::DedupEngine::DedupException &) {
        FAIL() << "FileNotExist is not a dedup-namespace class";
    } catch (const ex::FileNotExist &) {
    }
}

// A fresh exception renders error_code 0 and an empty error_params object, with the formatted text
// as error_msg; the coded constructor of WriteBufferFull stores its first argument as the code.
TEST(Exception, FreshExceptionRendersAsJson) {
    const ex::NoPerm plain("[%u]%s:%d denied %s", 1u, "a.cpp", 3, "x");
    const Json::Value json = plain.toJson();
    EXPECT_EQ(json["name"].asString(), "vanenvk::exception::NoPerm");
    EXPECT_EQ(json["error_code"].asInt(), 0);
    EXPECT_TRUE(json["error_params"].isObject());
    EXPECT_TRUE(json["error_params"].empty());
    EXPECT_EQ(json["error_msg"].asString(), "[1]a.cpp:3 denied x");

    const ex::DedupEngine::WriteBufferFull coded(28, "full");
    EXPECT_EQ(coded.toJson()["error_code"].asInt(), 28);
    EXPECT_EQ(coded.toJson()["name"].asString(),
              "vanenvk::exception::DedupEngine::WriteBufferFull");

    // The name follows the dynamic type, also through a base reference.
    const ex::Exception &base = plain;
    EXPECT_EQ(base.getExceptionName(), "vanenvk::exception::NoPerm");
}

// The lengths sit at 127, 128 and 129 to catch off-by-one cuts around a 128-character boundary;
// both sprintf and the exception message must keep the whole text.
TEST(Exception, MessagesOfAnyLengthComeOutWhole) {
    for (size_t length : {0u, 1u, 127u, 128u, 129u, 5000u}) {
        const std::string text(length, 'm');
        EXPECT_EQ(ex::sprintf("%s", text.c_str()), text) << length;
        EXPECT_EQ(std::string(ex::InvalidArgument("%s", text.c_str()).what()), text) << length;
    }
    EXPECT_EQ(ex::sprintf("%d-%s-%u", -4, "ab", 7u), "-4-ab-7");
}

// When formatting fails, sprintf yields an empty string, and the exception is still constructed,
// with an empty message, instead of throwing.
TEST(Exception, FailedFormattingGivesEmptyMessageButStillBuilds) {
    // Outside a UTF-8 locale a wide character above ASCII cannot be converted.
    const wchar_t wide[] = {0xE9, 0};
    EXPECT_EQ(ex::sprintf("%ls", wide), "");
    const ex::DataCorrupt e("%ls", wide);
    EXPECT_STREQ(e.what(), "");
}

// The backtrace is stored apart from what(). dump writes to stderr, in this order, a start banner,
// the class, the message, one line per frame and an end banner.
TEST(Exception, BacktraceIsKeptApartFromMessageAndDumped) {
    const ex::Exception e("[%u]%s:%d broken", 9u, "b.cpp", 4);
    EXPECT_STREQ(e.what(), "[9]b.cpp:4 broken");
    const std::vector<std::string> frames = e.getBacktrace();
    ASSERT_FALSE(frames.empty());
    // rfind with start position 0 is a prefix test: it returns 0 only when the frame begins with
    // "#0 (<pid>) ".
    EXPECT_EQ(frames[0].rfind("#0 (" + std::to_string(::getpid()) + ") ", 0), 0u) << frames[0];

    testing::internal::CaptureStderr();
    e.dump();
    const std::string dumped = testing::internal::GetCapturedStderr();
    std::string expected = "===== Exception Dump Start =====\n"
                           "Exception class: vanenvk::exception::Exception\n"
                           "Exception what: [9]b.cpp:4 broken\n";
    for (const std::string &frame : frames) {
        expected += frame + "\n";
    }
    expected += "===== Exception Dump End =====\n";
    EXPECT_EQ(dumped, expected);
}

// backtraceLine(index, pid, symbol) prefixes "#index (pid) " and demangles only a mangled name
// that sits in parentheses followed by +offset; a plain name, a bare offset, no parentheses, a
// mangled name without an offset or an empty symbol are kept as given.
TEST(Exception, BacktraceLinesDemangleOnlyANamedFrame) {
    struct Case {
        const char *symbol;
        const char *line;
    };
    const Case cases[] = {
        {"./prog(_ZN3foo3barEv+0x12) [0x4011]", "#3 (42) ./prog(foo::bar()+0x12) [0x4011]"},
        {"./prog(main+0x5) [0x4011]", "#3 (42) ./prog(main+0x5) [0x4011]"},
        {"./prog(+0x12) [0x4011]", "#3 (42) ./prog(+0x12) [0x4011]"},
        {"./prog [0x4011]", "#3 (42) ./prog [0x4011]"},
        {"./prog(_ZN3foo3barEv) [0x4011]", "#3 (42) ./prog(_ZN3foo3barEv) [0x4011]"},
        {"", "#3 (42) "},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ex::detail::backtraceLine(3, 42, c.symbol), c.line) << c.symbol;
    }
}
