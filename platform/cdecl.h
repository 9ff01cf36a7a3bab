// cCDECL: calls a C function of a library loaded at run time, by name or by address, with up
// to 16 integer arguments and a chosen kind of result; and builds C-callable entry points that
// forward to a function. The PNG code reaches zlib through it (crc32, uncompress, compress2).
//
// Arguments are pointer-sized integers: an address passes whole on a 64-bit machine. The calls
// go through libffi, so the platform's C calling convention is followed whatever the target.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>

namespace tessary::platform {

// Numbers of the errors the dynamic calls raise. 0x80040006 and 0x80040007 are kept for object
// method callbacks, which have no counterpart here (there is no method table to scan), so
// nothing raises them.
enum CallErrorNumber : std::uint32_t {
    errDllFailedLoad = 0x80040000,
    errFunctionNotFound = 0x80040001,
    errTooManyParameters = 0x80040002,
    errTooManyParametersPointer = 0x80040003,
    errUnknownReturnType = 0x80040004,
    errCallbackInvalidParameter = 0x80040005,
};

// What the dynamic calls raise: a number, a source ("cCallFunc2." and the operation) and a short
// description, which is also what().
class CallError : public std::runtime_error {
public:
    CallError(std::uint32_t number, std::string source, const std::string& description)
        : std::runtime_error(description), number_(number), source_(std::move(source)) {}
    std::uint32_t Number() const { return number_; }
    const std::string& Source() const { return source_; }
    std::string Description() const { return what(); }

private:
    std::uint32_t number_;
    std::string source_;
};

// ReturnType values.
enum ReturnKind : int {
    retByte = 0,     // 8-bit unsigned
    retInteger = 1,  // 16-bit signed
    retLong = 2,     // 32-bit signed
    retInt64 = 3,    // 64-bit
    retSingle = 4,   // 32-bit floating point
    retDouble = 5,   // 64-bit floating point
    retNothing = 6,  // no value
};

// The result, of the kind asked for (monostate for retNothing).
using CallResult = std::variant<std::monostate, std::uint8_t, std::int16_t, std::int32_t, std::int64_t, float, double>;

// One argument: any integer or address, widened to a pointer-sized integer.
struct CallArg {
    std::intptr_t value;
    template <class T>
        requires std::is_integral_v<T> || std::is_enum_v<T>
    CallArg(T v) : value(static_cast<std::intptr_t>(v)) {}
    CallArg(const void* p) : value(reinterpret_cast<std::intptr_t>(p)) {}
    CallArg(std::nullptr_t) : value(0) {}
};

class cCDECL {
public:
    static constexpr std::size_t kMaxParameters = 16;
    static constexpr int kCallbackSlots = 60;
    static constexpr int kMaxCallbackParameters = 60;

    cCDECL();
    ~cCDECL();
    cCDECL(const cCDECL&) = delete;
    cCDECL& operator=(const cCDECL&) = delete;

    // Loads strDLL unless it is the cached library (names compared without case), resolves
    // strFunction unless it is the cached function (compared with case), then calls it.
    // Names starting with "#" are export ordinals, which ELF libraries do not have: they raise
    // "Function not found".
    CallResult CallFunc(const std::string& strDLL, int ReturnType, const std::string& strFunction,
                        std::initializer_list<CallArg> ParamLongs = {});
    CallResult CallFunc(const std::string& strDLL, int ReturnType, const std::string& strFunction,
                        std::span<const CallArg> ParamLongs);
    // Calls the function at fnAddress; the next CallFunc resolves its function again.
    CallResult CallPointer(int ReturnType, std::intptr_t fnAddress, std::initializer_list<CallArg> ParamLongs = {});
    CallResult CallPointer(int ReturnType, std::intptr_t fnAddress, std::span<const CallArg> ParamLongs);

    // Kept for callers' sake only: x86-64 and the other platforms here have one C convention.
    bool FastCall() const { return fastCall_; }
    void FastCall(bool bValue) { fastCall_ = bValue; }
    // errno as the last call left it (cleared before each call).
    std::int32_t LastError() const { return lastError_; }

    // Builds, in slot nIndex (1 to 60, replacing what the slot held), an entry point that C
    // code can call with nParams pointer-sized integer arguments; it calls the function at
    // nModFuncAddr with the same arguments and answers its pointer-sized integer result.
    // The entry point lives as long as this instance.
    std::intptr_t CallbackCdecl(std::intptr_t nModFuncAddr, int nParams, int nIndex = 1);

private:
    struct Callback;
    CallResult CallCommon(int ReturnType, void* function, std::span<const CallArg> ParamLongs);

    struct LibraryCloser {
        void operator()(void* handle) const;
    };
    std::unique_ptr<void, LibraryCloser> library_;
    std::string libraryName_;
    std::string functionName_;
    void* function_ = nullptr;
    bool fastCall_ = false;
    std::int32_t lastError_ = 0;
    std::array<std::unique_ptr<Callback>, kCallbackSlots> callbacks_;
};

}  // namespace tessary::platform
