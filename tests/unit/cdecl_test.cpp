// The run-time zlib probe and the dynamic calls, against real libc and libz functions.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "platform/cdecl.h"
#include "platform/zlib_binding.h"
#include "support/test_support.h"
#include "unit/png_test_helpers.h"

namespace tessary::test {
namespace {

using platform::CallError;
using platform::CallResult;
using platform::cCDECL;

// Library names are sonames on Linux: the C library and zlib.
constexpr const char* kLibc = "libc.so.6";
constexpr const char* kZlib = "libz.so.1";

// Runs `call` and answers the error it raised, or fails the test.
template <class F>
CallError raised(F call) {
    // The error is caught by reference and returned by value. If nothing is thrown, the test is
    // marked failed and a zero-numbered error is returned, so the caller's checks fail too.
    try {
        call();
    } catch (const CallError& e) {
        return e;
    }
    ADD_FAILURE() << "no error raised";
    return CallError(0, "", "");
}

class ZlibBindingTest : public LeakCheckedTest {};

TEST_F(ZlibBindingTest, ProbesLoadTheLibraryAndLookTheFunctionUp) {
    // A probe is true only when the library loads and exports the named function; an unknown
    // library or an empty name answers false.
    EXPECT_TRUE(platform::DllFunctionExists(kZlib, "uncompress"));
    EXPECT_FALSE(platform::DllFunctionExists(kZlib, "no_such_function"));
    EXPECT_FALSE(platform::DllFunctionExists("libtessary-no-such-library.so", "crc32"));
    EXPECT_FALSE(platform::DllFunctionExists("", "crc32"));
}

TEST_F(ZlibBindingTest, EnvironmentReplacesTheProbeListAndIsReadOnEveryProbe) {
    struct Case {
        std::optional<std::string> env;
        std::vector<std::string> names;
        bool enabled;
    };
    // With the variable unset, the list is libz.so.1 then libz.so. Set but empty, the list is
    // empty and zlib is off. Entries are split at ':' and empty ones are dropped, so "a::b:" gives
    // a and b. The C library loads but lacks crc32, so zlib stays off.
    const Case cases[] = {
        {std::nullopt, {"libz.so.1", "libz.so"}, true},
        {"", {}, false},                                               // set but empty: no zlib
        {"libtessary-missing.so:libz.so", {"libtessary-missing.so", "libz.so"}, true},  // only the second exists
        {"a::b:", {"a", "b"}, false},
        {"libc.so.6", {"libc.so.6"}, false},  // loads, but exports no crc32
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.env.value_or("(unset)"));
        ScopedEnv env("TESSARY_ZLIB", c.env);
        EXPECT_EQ(platform::ZlibLibraryNames(), c.names);
        c32bppDIB dib;
        // A fresh picture is made under each setting, so the result shows the variable is read
        // again for every case.
        EXPECT_EQ(dib.isZlibEnabled(), c.enabled);
    }
}

TEST_F(ZlibBindingTest, FindZlibAnswersTheFirstLibraryThatHasTheFunction) {
    // The list is walked in order: the C library lacks crc32, so libz.so answers, while malloc is
    // found first in the C library.
    ScopedEnv env("TESSARY_ZLIB", "libc.so.6:libz.so:libz.so.1");
    EXPECT_EQ(platform::FindZlib("crc32"), "libz.so");
    EXPECT_EQ(platform::FindZlib("malloc"), "libc.so.6");
    EXPECT_EQ(platform::FindZlib("no_such_function"), std::nullopt);
}

class CdeclTest : public LeakCheckedTest {};

TEST_F(CdeclTest, CallsLibraryFunctionsWithFullWidthAddresses) {
    cCDECL bridge;
    const char text[] = "123456789";
    // The check value of CRC-32; the buffer address is a full 64-bit pointer.
    const CallResult crc = bridge.CallFunc(kZlib, platform::retLong, "crc32", {0, text, 9});
    EXPECT_EQ(std::uint32_t(std::get<std::int32_t>(crc)), 0xCBF43926u);

    const CallResult length = bridge.CallFunc(kLibc, platform::retInt64, "strlen", {text});
    EXPECT_EQ(std::get<std::int64_t>(length), 9);

    // uncompress through the bridge, with zlib's 64-bit length variable.
    const std::vector<std::uint8_t> raw(5000, 'q');
    const auto packed = zlibCompress(raw);
    std::vector<std::uint8_t> out(raw.size());
    // uncompress reads this as the room in `out` and writes back the count it produced, which must
    // equal the 5000 input bytes.
    unsigned long produced = out.size();
    const CallResult status =
        bridge.CallFunc(kZlib, platform::retLong, "uncompress", {out.data(), &produced, packed.data(), packed.size()});
    EXPECT_EQ(std::get<std::int32_t>(status), 0);
    EXPECT_EQ(produced, raw.size());
    EXPECT_EQ(out, raw);
}

TEST_F(CdeclTest, ResultKinds) {
    cCDECL bridge;
    // retDouble, retSingle and retNothing answer a double, a float and std::monostate
    // respectively.
    EXPECT_EQ(std::get<double>(bridge.CallFunc(kLibc, platform::retDouble, "strtod", {"2.75", nullptr})), 2.75);
    EXPECT_EQ(std::get<float>(bridge.CallFunc(kLibc, platform::retSingle, "strtof", {"-0.5", nullptr})), -0.5f);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(bridge.CallFunc(kLibc, platform::retNothing, "free", {nullptr})));

    // One wide integer result, taken as each integer kind.
    const char* number = "0x123456789ABCDEF1";
    struct Case {
        int kind;
        CallResult expected;
    };
    // strtoll returns 0x123456789ABCDEF1, and each kind keeps its low bits: the byte 0xF1, the
    // signed 16-bit 0xDEF1 = -8463, the signed 32-bit 0x9ABCDEF1 = -1698898191, or the full 64
    // bits.
    const Case cases[] = {
        {platform::retByte, std::uint8_t(0xF1)},
        {platform::retInteger, std::int16_t(std::int16_t(0xDEF1 - 0x10000))},
        {platform::retLong, std::int32_t(0x9ABCDEF1 - 0x100000000)},
        {platform::retInt64, std::int64_t(0x123456789ABCDEF1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        EXPECT_EQ(bridge.CallFunc(kLibc, c.kind, "strtoll", {number, nullptr, 16}), c.expected);
    }
}

TEST_F(CdeclTest, LastErrorIsErrnoOfTheLastCall) {
    cCDECL bridge;
    // strtol overflows on 23 digits and sets errno to ERANGE, which LastError reports after the
    // call.
    bridge.CallFunc(kLibc, platform::retInt64, "strtol", {"99999999999999999999999", nullptr, 10});
    EXPECT_EQ(bridge.LastError(), ERANGE);
    // Cleared before each call.
    errno = EINVAL;
    bridge.CallFunc(kLibc, platform::retInt64, "strtol", {"12", nullptr, 10});
    EXPECT_EQ(bridge.LastError(), 0);
}

TEST_F(CdeclTest, LibraryCacheIgnoresCaseFunctionCacheDoesNot) {
    cCDECL bridge;
    const char text[] = "abc";
    const auto crcOf = [&](const std::string& library, const std::string& function) {
        return std::get<std::int32_t>(bridge.CallFunc(library, platform::retLong, function, {0, text, 3}));
    };
    // Library names are matched against the cache without regard to case, but function names are
    // looked up exactly, so "CRC32" is not found.
    const std::int32_t expected = crcOf(kZlib, "crc32");
    // "LIBZ.SO.1" cannot be opened on a case-sensitive file system: it only works as the
    // cached library's name.
    EXPECT_EQ(crcOf("LIBZ.SO.1", "crc32"), expected);
    const CallError wrongCase = raised([&] { crcOf(kZlib, "CRC32"); });
    EXPECT_EQ(wrongCase.Number(), platform::errFunctionNotFound);
    // A failed load keeps the cached library.
    const CallError missing = raised([&] { crcOf("libtessary-no-such-library.so", "crc32"); });
    EXPECT_EQ(missing.Number(), platform::errDllFailedLoad);
    EXPECT_EQ(missing.Source(), "cCallFunc2.CallFunc");
    EXPECT_EQ(missing.Description(), "DLL failed load");
    EXPECT_EQ(crcOf("LIBZ.SO.1", "crc32"), expected);
}

TEST_F(CdeclTest, ErrorsCarryTheirNumbersSourcesAndTexts) {
    cCDECL bridge;
    const std::vector<platform::CallArg> sixteen(16, platform::CallArg(0));
    const std::vector<platform::CallArg> seventeen(17, platform::CallArg(0));
    struct Case {
        const char* what;
        std::function<void()> call;
        std::uint32_t number;
        const char* source;
        const char* description;
    };
    // Each case must raise the listed number, source and description. An ordinal such as "#5" is
    // not found by name. More than sixteen arguments are refused by both entry points. Return
    // kinds 7 and -1 are refused, reported by CallCommon. Address 0 is refused by CallPointer as
    // not found.
    const Case cases[] = {
        {"ordinal", [&] { bridge.CallFunc(kZlib, platform::retLong, "#5"); }, 0x80040001, "cCallFunc2.CallFunc",
         "Function not found"},
        {"missing function", [&] { bridge.CallFunc(kZlib, platform::retLong, "inflateNoSuch"); }, 0x80040001,
         "cCallFunc2.CallFunc", "Function not found"},
        {"17 arguments", [&] { bridge.CallFunc(kLibc, platform::retLong, "abs", seventeen); }, 0x80040002,
         "cCallFunc2.CallFunc", "Too many parameters"},
        {"17 arguments by address", [&] { bridge.CallPointer(platform::retLong, 1, seventeen); }, 0x80040003,
         "cCallFunc2.CallPointer", "Too many parameters"},
        {"return kind 7", [&] { bridge.CallFunc(kLibc, 7, "abs", {1}); }, 0x80040004, "cCallFunc2.CallCommon",
         "Unknown return type"},
        {"return kind -1", [&] { bridge.CallFunc(kLibc, -1, "abs", {1}); }, 0x80040004, "cCallFunc2.CallCommon",
         "Unknown return type"},
        {"address 0", [&] { bridge.CallPointer(platform::retLong, 0); }, 0x80040001, "cCallFunc2.CallPointer",
         "Function not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const CallError e = raised(c.call);
        EXPECT_EQ(e.Number(), c.number);
        EXPECT_EQ(e.Source(), c.source);
        EXPECT_EQ(e.Description(), c.description);
    }
    // Sixteen are accepted: the C convention lets a callee ignore the arguments it does not take.
    std::vector<platform::CallArg> absArgs = sixteen;
    // abs reads only its first argument, -42; the fifteen zeros after it are ignored.
    absArgs[0] = platform::CallArg(-42);
    EXPECT_EQ(std::get<std::int32_t>(bridge.CallFunc(kLibc, platform::retLong, "abs", absArgs)), 42);
}

// Weights each argument by its 1-based position, so a dropped, swapped or narrowed argument
// changes the sum.
std::intptr_t weightedSum16(std::intptr_t a1, std::intptr_t a2, std::intptr_t a3, std::intptr_t a4, std::intptr_t a5,
                            std::intptr_t a6, std::intptr_t a7, std::intptr_t a8, std::intptr_t a9, std::intptr_t a10,
                            std::intptr_t a11, std::intptr_t a12, std::intptr_t a13, std::intptr_t a14,
                            std::intptr_t a15, std::intptr_t a16) {
    const std::intptr_t args[] = {a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13, a14, a15, a16};
    std::intptr_t sum = 0;
    for (int i = 0; i < 16; ++i) sum += args[i] * (i + 1);
    return sum;
}

// Subtraction depends on argument order and multiplication gives a different answer, so each shows
// which target a slot calls.
std::intptr_t minus(std::intptr_t a, std::intptr_t b) { return a - b; }
std::intptr_t times(std::intptr_t a, std::intptr_t b) { return a * b; }

TEST_F(CdeclTest, CallbackEntryPointsForwardEveryArgument) {
    cCDECL bridge;
    // The arguments are the target address, the parameter count and the slot; slot 60 is used with
    // 16 parameters, and a non-zero entry point must be returned.
    const std::intptr_t entry = bridge.CallbackCdecl(reinterpret_cast<std::intptr_t>(&weightedSum16), 16, 60);
    ASSERT_NE(entry, 0);
    std::vector<platform::CallArg> args;
    std::intptr_t expected = 0;
    for (int i = 1; i <= 16; ++i) {
        // Values above 32 bits on the stack-passed arguments too.
        const std::intptr_t v = (std::intptr_t(i) << 36) + i;
        args.emplace_back(v);
        expected += v * i;
    }
    EXPECT_EQ(std::get<std::int64_t>(bridge.CallPointer(platform::retInt64, entry, args)), expected);

    // Building into a slot again replaces its target.
    const std::intptr_t first = bridge.CallbackCdecl(reinterpret_cast<std::intptr_t>(&minus), 2, 1);
    EXPECT_EQ(std::get<std::int64_t>(bridge.CallPointer(platform::retInt64, first, {10, 3})), 7);
    const std::intptr_t second = bridge.CallbackCdecl(reinterpret_cast<std::intptr_t>(&times), 2, 1);
    EXPECT_EQ(std::get<std::int64_t>(bridge.CallPointer(platform::retInt64, second, {10, 3})), 30);
}

TEST_F(CdeclTest, CallbackParametersOutOfRangeAreRefused) {
    cCDECL bridge;
    const auto target = reinterpret_cast<std::intptr_t>(&minus);
    struct Case {
        std::intptr_t address;
        int params, index;
    };
    // The cases that are refused: slot 0, slot 61, 61 parameters, -1 parameters, and address 0.
    // Each raises 0x80040005 from CallbackCdecl.
    for (const Case& c : {Case{target, 2, 0}, Case{target, 2, 61}, Case{target, 61, 1}, Case{target, -1, 1},
                          Case{0, 2, 1}}) {
        SCOPED_TRACE(testing::Message() << c.params << " params, slot " << c.index);
        const CallError e = raised([&] { bridge.CallbackCdecl(c.address, c.params, c.index); });
        EXPECT_EQ(e.Number(), 0x80040005u);
        EXPECT_EQ(e.Source(), "cCallFunc2.CallbackCdecl");
        EXPECT_EQ(e.Description(), "Invalid parameter");
    }
    // 60 parameters at slot 1 are accepted, so 60 is within range where 61 is not.
    EXPECT_NE(bridge.CallbackCdecl(target, 60, 1), 0);
}

}  // namespace
}  // namespace tessary::test
