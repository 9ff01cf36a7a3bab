// cCDECL over dlopen/dlsym and libffi.
#include "platform/cdecl.h"

#include <dlfcn.h>
#include <ffi.h>
#include <strings.h>

#include <cerrno>
#include <vector>

namespace tessary::platform {

namespace {

// Every argument and every callback result travels as one pointer-sized signed integer, so
// pointers and integers fit alike on 32-bit and 64-bit targets.
ffi_type* const kArgType = sizeof(std::intptr_t) == 8 ? &ffi_type_sint64 : &ffi_type_sint32;

// This never returns, so code after a raise line can assume the check passed; the operation name
// is prefixed with "cCallFunc2.".
[[noreturn]] void raise(std::uint32_t number, const char* operation, const char* description) {
    throw CallError(number, std::string("cCallFunc2.") + operation, description);
}

// An unknown kind yields null, which CallCommon reports as an unknown return type.
ffi_type* returnTypeOf(int kind) {
    switch (kind) {
        case retByte: return &ffi_type_uint8;
        case retInteger: return &ffi_type_sint16;
        case retLong: return &ffi_type_sint32;
        case retInt64: return &ffi_type_sint64;
        case retSingle: return &ffi_type_float;
        case retDouble: return &ffi_type_double;
        case retNothing: return &ffi_type_void;
        default: return nullptr;
    }
}

}  // namespace

// Callback owns a libffi closure: calling its executable entry runs forward, which repeats the
// call on target.
struct cCDECL::Callback {
    ffi_closure* closure = nullptr;
    void* entry = nullptr;
    ffi_cif cif{};
    std::vector<ffi_type*> argTypes;
    void* target = nullptr;

    ~Callback() {
        if (closure) ffi_closure_free(closure);
    }

    // libffi hands over the caller's arguments as they are; the same description serves
    // the forwarding call, so they reach the target unchanged.
    static void forward(ffi_cif* cif, void* result, void** args, void* self) {
        ffi_call(cif, FFI_FN(static_cast<Callback*>(self)->target), result, args);
    }
};

void cCDECL::LibraryCloser::operator()(void* handle) const {
    if (handle) dlclose(handle);
}

cCDECL::cCDECL() = default;
cCDECL::~cCDECL() = default;

CallResult cCDECL::CallFunc(const std::string& strDLL, int ReturnType, const std::string& strFunction,
                            std::initializer_list<CallArg> ParamLongs) {
    return CallFunc(strDLL, ReturnType, strFunction, std::span<const CallArg>(ParamLongs.begin(), ParamLongs.size()));
}

CallResult cCDECL::CallFunc(const std::string& strDLL, int ReturnType, const std::string& strFunction,
                            std::span<const CallArg> ParamLongs) {
    bool libraryChanged = false;
    // The library name is compared case-insensitively. If dlopen fails, raise throws before
    // library_ is reset, so the previously loaded library and its cached function stay usable.
    if (!library_ || strcasecmp(strDLL.c_str(), libraryName_.c_str()) != 0) {
        // An empty name would open the program itself.
        void* handle = strDLL.empty() ? nullptr : dlopen(strDLL.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) raise(errDllFailedLoad, "CallFunc", "DLL failed load");
        library_.reset(handle);
        libraryName_ = strDLL;
        functionName_.clear();
        function_ = nullptr;
        libraryChanged = true;
    }
    // Function names are compared case-sensitively. After a library change the function is always
    // looked up again, because a cached pointer belongs to the old handle.
    if (libraryChanged || !function_ || strFunction != functionName_) {
        // Shared objects export by name only: an ordinal ("#5") is never found.
        void* address = strFunction.empty() || strFunction[0] == '#' ? nullptr : dlsym(library_.get(), strFunction.c_str());
        if (!address) raise(errFunctionNotFound, "CallFunc", "Function not found");
        function_ = address;
        functionName_ = strFunction;
    }
    // The parameter count is checked only after the lookup, so a list that is too long still loads
    // the library and caches the function.
    if (ParamLongs.size() > kMaxParameters) raise(errTooManyParameters, "CallFunc", "Too many parameters");
    return CallCommon(ReturnType, function_, ParamLongs);
}

CallResult cCDECL::CallPointer(int ReturnType, std::intptr_t fnAddress, std::initializer_list<CallArg> ParamLongs) {
    return CallPointer(ReturnType, fnAddress, std::span<const CallArg>(ParamLongs.begin(), ParamLongs.size()));
}

CallResult cCDECL::CallPointer(int ReturnType, std::intptr_t fnAddress, std::span<const CallArg> ParamLongs) {
    if (ParamLongs.size() > kMaxParameters) raise(errTooManyParametersPointer, "CallPointer", "Too many parameters");
    // Clearing the cached name makes a following CallFunc with a non-empty name repeat the dlsym.
    functionName_.clear();
    // Address 0 would only crash the program.
    if (fnAddress == 0) raise(errFunctionNotFound, "CallPointer", "Function not found");
    return CallCommon(ReturnType, reinterpret_cast<void*>(fnAddress), ParamLongs);
}

CallResult cCDECL::CallCommon(int ReturnType, void* function, std::span<const CallArg> ParamLongs) {
    ffi_type* returnType = returnTypeOf(ReturnType);
    if (!returnType) raise(errUnknownReturnType, "CallCommon", "Unknown return type");

    // Both callers cap the parameter count at kMaxParameters, which keeps these fixed arrays in
    // bounds.
    std::array<ffi_type*, kMaxParameters> types;
    std::array<std::intptr_t, kMaxParameters> values;
    std::array<void*, kMaxParameters> pointers;
    const unsigned count = unsigned(ParamLongs.size());
    for (unsigned i = 0; i < count; ++i) {
        types[i] = kArgType;
        values[i] = ParamLongs[i].value;
        pointers[i] = &values[i];
    }
    ffi_cif cif;
    if (ffi_prep_cif(&cif, FFI_DEFAULT_ABI, count, returnType, types.data()) != FFI_OK)
        raise(errUnknownReturnType, "CallCommon", "Unknown return type");

    // libffi widens integer results to a full register.
    union {
        ffi_arg unsignedValue;
        ffi_sarg signedValue;
        std::int64_t wide;
        float single;
        double dbl;
    } result{};
    // errno is cleared just before the call and read straight after it, so lastError_ holds only
    // what the called function set, or 0.
    errno = 0;
    ffi_call(&cif, FFI_FN(function), &result, pointers.data());
    lastError_ = errno;

    // The widened register value is narrowed back to the requested width. For example, a
    // retInteger result of -1 arrives sign-extended and comes back as int16 -1.
    switch (ReturnType) {
        case retByte: return std::uint8_t(result.unsignedValue);
        case retInteger: return std::int16_t(result.signedValue);
        case retLong: return std::int32_t(result.signedValue);
        case retInt64: return std::int64_t(result.wide);
        case retSingle: return result.single;
        case retDouble: return result.dbl;
        default: return std::monostate{};
    }
}

std::intptr_t cCDECL::CallbackCdecl(std::intptr_t nModFuncAddr, int nParams, int nIndex) {
    // nIndex is 1-based: index 1 uses slot 0, and the highest valid index is kCallbackSlots.
    if (nIndex < 1 || nIndex > kCallbackSlots || nParams < 0 || nParams > kMaxCallbackParameters || nModFuncAddr == 0)
        raise(errCallbackInvalidParameter, "CallbackCdecl", "Invalid parameter");

    auto callback = std::make_unique<Callback>();
    callback->target = reinterpret_cast<void*>(nModFuncAddr);
    callback->argTypes.assign(std::size_t(nParams), kArgType);
    // libffi hands out a writable closure plus a separate executable address in entry; that
    // address is what the caller receives.
    callback->closure = static_cast<ffi_closure*>(ffi_closure_alloc(sizeof(ffi_closure), &callback->entry));
    // On any failure, the unique_ptr destroys the Callback when raise throws, which also frees the
    // closure.
    if (!callback->closure ||
        ffi_prep_cif(&callback->cif, FFI_DEFAULT_ABI, unsigned(nParams), kArgType, callback->argTypes.data()) != FFI_OK ||
        ffi_prep_closure_loc(callback->closure, &callback->cif, &Callback::forward, callback.get(), callback->entry) !=
            FFI_OK)
        raise(errCallbackInvalidParameter, "CallbackCdecl", "Invalid parameter");

    const std::intptr_t entry = reinterpret_cast<std::intptr_t>(callback->entry);
    // Storing into an occupied slot destroys the previous Callback and frees its closure, so an
    // address returned earlier for the same index must not be called again.
    callbacks_[std::size_t(nIndex - 1)] = std::move(callback);
    return entry;
}

}  // namespace tessary::platform
