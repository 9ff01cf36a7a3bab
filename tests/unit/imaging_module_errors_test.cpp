// The imaging module's C interface as a caller that loads it sees it: every failing call says
// why through TiLastError, and a call that succeeds leaves no reason behind.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "module/tessary_imaging.h"

namespace {

class ImagingModule : public ::testing::Test {
protected:
    void SetUp() override {
        // RTLD_NOW binds every symbol the module needs at load, so a missing dependency fails here
        // instead of at the first call, and RTLD_LOCAL keeps the module's symbols out of the
        // namespace seen by later loads.
        handle_ = dlopen(TESSARY_IMAGING_FILE, RTLD_NOW | RTLD_LOCAL);
        // An ASSERT in SetUp stops the test body from running with a null handle, and dlerror
        // supplies the loader's own reason.
        ASSERT_NE(handle_, nullptr) << dlerror();
    }
    void TearDown() override {
        // The guard covers a SetUp whose dlopen failed and left handle_ null.
        if (handle_) dlclose(handle_);
    }
    template <typename F>
    F* fn(const char* name) {
        // Fatal ASSERTs only work in functions returning void, so a missing name is recorded with
        // EXPECT, printed with the name, and a null pointer is returned.
        void* symbol = dlsym(handle_, name);
        EXPECT_NE(symbol, nullptr) << name;
        // F is the whole function type, so fn<int(TiImage*)> yields int(*)(TiImage*); nothing
        // checks it against the export, so each caller must spell the exact C signature.
        return reinterpret_cast<F*>(symbol);
    }
    // The returned C string is copied into a std::string at once, so later comparisons do not rely
    // on that pointer.
    std::string lastError() { return fn<const char*()>("TiLastError")(); }

    void* handle_ = nullptr;
};

TEST_F(ImagingModule, EveryFailingCallSaysWhy) {
    // Every entry point is looked up before any case runs; createView takes width, height, stride
    // in bytes, pixel format, the pixels and the place for the new image.
    auto createView = fn<int(int32_t, int32_t, int32_t, int32_t, uint8_t*, TiImage**)>("TiCreateBitmapFromScan0");
    auto dispose = fn<int(TiImage*)>("TiDisposeImage");
    auto rotateFlip = fn<int(TiImage*, int32_t)>("TiImageRotateFlip");
    auto bounds = fn<int(TiImage*, float*, float*, float*, float*)>("TiGetImageBounds");
    auto fromMemory = fn<int(const uint8_t*, size_t, TiImage**)>("TiLoadImageFromMemory");
    auto fromFile = fn<int(const char*, TiImage**)>("TiLoadImageFromFile");
    auto draw = fn<int(const TiSurface*, TiImage*, const TiDrawParams*)>("TiDrawImage");
    auto toMemory = fn<int(TiImage*, int32_t, int32_t, uint8_t**, size_t*)>("TiSaveImageToMemory");
    auto toFile = fn<int(TiImage*, const char*, int32_t, int32_t)>("TiSaveImageToFile");
    auto startup = fn<int(uintptr_t*)>("TiStartup");
    auto shutdown = fn<int(uintptr_t)>("TiShutdown");

    // 4 x 4 pixels of 4 bytes each, all 0xFF; as premultiplied ARGB every channel equals alpha, so
    // this is opaque white.
    std::vector<uint8_t> pixels(4 * 4 * 4, 0xFF);
    TiImage* view = nullptr;
    // The image every case reuses as a valid argument; if it cannot be made, no later status would
    // mean anything, so the test stops.
    ASSERT_EQ(createView(4, 4, 16, TI_PIXEL_FORMAT_32BPP_PARGB, pixels.data(), &view), TiOk);
    float x, y, w, h;
    uint8_t* data = nullptr;
    size_t size = 0;
    TiImage* out = nullptr;
    std::vector<uint8_t> target(4 * 4 * 4);
    const TiSurface surface{target.data(), 4, 4, 16, 0};
    // Value-initialised, so every field is zero; the case expecting "empty source or destination
    // rectangle" relies on this.
    TiDrawParams empty{};

    struct Case {
        const char* name;
        std::function<int()> call;
        int status;
        std::string reason;  // what TiLastError starts with
    };
    // The lambdas capture the locals above by reference and run only inside this test body. A
    // prefix of "" passes the prefix check for any text, so for the unknown-format case, 64 bytes
    // of 0xFF that match no format, only the non-empty check below requires a reason.
    const Case cases[] = {
        {"startup without a token", [&] { return startup(nullptr); }, TiInvalidParameter, "invalid parameter"},
        {"shutdown of a dead token", [&] { return shutdown(~uintptr_t(0)); }, TiInvalidParameter, "invalid parameter"},
        {"view of no pixels", [&] { return createView(4, 4, 16, TI_PIXEL_FORMAT_32BPP_PARGB, nullptr, &out); },
         TiInvalidParameter, "invalid parameter"},
        {"rotate-flip of no image", [&] { return rotateFlip(nullptr, TiFlipX); }, TiInvalidParameter,
         "invalid parameter"},
        {"rotate-flip type 1", [&] { return rotateFlip(view, 1); }, TiInvalidParameter,
         "invalid parameter: rotate-flip type 1"},
        {"bounds of no image", [&] { return bounds(nullptr, &x, &y, &w, &h); }, TiInvalidParameter,
         "invalid parameter"},
        {"bounds without a place", [&] { return bounds(view, &x, &y, nullptr, &h); }, TiInvalidParameter,
         "invalid parameter"},
        {"load of no data", [&] { return fromMemory(nullptr, 4, &out); }, TiInvalidParameter, "invalid parameter"},
        {"load of no picture", [&] { return fromMemory(pixels.data(), pixels.size(), &out); }, TiUnknownImageFormat,
         ""},
        {"load of a missing file", [&] { return fromFile("/nonexistent/picture.png", &out); }, TiFileNotFound,
         "cannot open"},
        {"draw without parameters", [&] { return draw(&surface, view, nullptr); }, TiInvalidParameter,
         "invalid parameter"},
        {"draw of an empty rectangle", [&] { return draw(&surface, view, &empty); }, TiInvalidParameter,
         "empty source or destination rectangle"},
        {"save with encoder 9", [&] { return toMemory(view, 9, 80, &data, &size); }, TiGenericError,
         "unknown encoder 9"},
        {"save to a file with encoder 0", [&] { return toFile(view, "/nonexistent/out.png", 0, 80); }, TiGenericError,
         "unknown encoder 0"},
        {"save without a place", [&] { return toMemory(view, TiEncoderPng, 0, nullptr, &size); }, TiInvalidParameter,
         "invalid parameter"},
    };
    for (const Case& c : cases) {
        // Tags every failure inside this iteration with the case's name.
        SCOPED_TRACE(c.name);
        // A success first: its call leaves no reason, so what follows is the failing call's own.
        ASSERT_EQ(bounds(view, &x, &y, &w, &h), TiOk);
        EXPECT_EQ(lastError(), "");
        // An EXPECT rather than an ASSERT, so a wrong status still goes on to report the reason
        // text below.
        EXPECT_EQ(c.call(), c.status);
        const std::string reason = lastError();
        EXPECT_FALSE(reason.empty());
        // rfind with position 0 tries a match only at the start, so it returns 0 exactly when
        // reason begins with the expected prefix and npos otherwise; "unknown encoder 9" against
        // "unknown encoder 9" gives 0.
        EXPECT_EQ(reason.rfind(c.reason, 0), 0u) << reason;
    }
    // A rotate-flip that succeeds forgets the reason of the call before it.
    EXPECT_EQ(rotateFlip(view, 1), TiInvalidParameter);
    // The loop's success is always bounds; this checks that a successful rotate-flip also clears
    // the reason left by the failing type 1 call above.
    EXPECT_EQ(rotateFlip(view, TiFlipNone), TiOk);
    EXPECT_EQ(lastError(), "");
    // The view is disposed here, before pixels goes out of scope at the end of the test body.
    EXPECT_EQ(dispose(view), TiOk);
}

}  // namespace
