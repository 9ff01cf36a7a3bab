// Shared test helpers: leak-checked fixture, test data paths, small picture builders.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/gdi.h"

namespace tessary {
class c32bppDIB;
}

namespace tessary::test {

// Fails the test that leaves a drawing-surface handle behind.
class LeakCheckedTest : public ::testing::Test {
protected:
    void SetUp() override { handlesAtStart_ = gdi::liveHandleCount(); }
    void TearDown() override {
        EXPECT_EQ(gdi::liveHandleCount(), handlesAtStart_) << "drawing-surface handles leaked";
    }

private:
    std::size_t handlesAtStart_ = 0;
};

std::filesystem::path testdata(const std::string& relative);

// An environment variable set for a scope; what was there (or its absence) comes back after.
class EnvScope {
public:
    EnvScope(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) previous_ = old;
        ::setenv(name, value, 1);
    }
    ~EnvScope() {
        if (previous_)
            ::setenv(name_, previous_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    EnvScope(const EnvScope&) = delete;
    EnvScope& operator=(const EnvScope&) = delete;

private:
    const char* name_;
    std::optional<std::string> previous_;
};

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

// Points the imaging library facade at the library built with the tests (or at none) for the
// object's lifetime; the test command runs without it unless a test says otherwise.
class ImagingLibraryScope {
public:
    explicit ImagingLibraryScope(bool present);
    ~ImagingLibraryScope();
    ImagingLibraryScope(const ImagingLibraryScope&) = delete;
    ImagingLibraryScope& operator=(const ImagingLibraryScope&) = delete;

private:
    bool hadValue_ = false;
    std::string previous_;
};
std::vector<std::uint8_t> readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);

// A fresh empty folder under the system's temporary folder, removed with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// A bitmap section of its own selected into its own memory context.
class Canvas {
public:
    Canvas(int width, int height, int bitsPixel = 32, bool topDown = false,
           const std::vector<gdi::RGBQUAD>& colours = {});
    ~Canvas();
    Canvas(const Canvas&) = delete;
    Canvas& operator=(const Canvas&) = delete;

    bool ok() const { return bitmap_ && bits_ && dc_ && previous_; }
    gdi::HDC dc() const { return dc_; }
    gdi::HBITMAP bitmap() const { return bitmap_; }
    int width() const { return width_; }
    int height() const { return height_; }
    std::size_t bytes() const { return std::size_t(stride_) * height_; }
    std::uint8_t* bits() const { return bits_; }
    // Row y counted from the top, found from the layout rules rather than the library.
    std::uint8_t* row(int y) const { return bits_ + std::size_t(topDown_ ? y : height_ - 1 - y) * stride_; }
    std::uint8_t* at(int x, int y) const { return row(y) + std::size_t(x) * bitsPixel_ / 8; }
    // The pixel's bytes as a little-endian value (BGRA on 32 bits).
    std::uint32_t get(int x, int y) const;
    void set(int x, int y, std::uint32_t v);
    void fill(std::uint32_t v);

private:
    int width_, height_, bitsPixel_;
    bool topDown_;
    int stride_;
    gdi::HBITMAP bitmap_ = 0;
    std::uint8_t* bits_ = nullptr;
    gdi::HDC dc_ = 0;
    gdi::HGDIOBJ previous_ = 0;
};

// Pictures written as grids of letters: each letter a colour (alpha 0), '.' a pixel still
// holding `untouched`, '?' anything else.
using Grid = std::vector<std::string>;
std::uint32_t letterColour(char c);
Grid grid(const Canvas& canvas, const std::string& legend, std::uint32_t untouched);

// A container's pixel as held: blue, green, red, alpha (premultiplied).
using Pixel = std::array<std::uint8_t, 4>;
// Pixel (x, y from the top) of a loaded container.
Pixel pixelAt(const c32bppDIB& dib, int x, int y);
// All pixels, top row first.
std::vector<Pixel> pixelsOf(const c32bppDIB& dib);
// The premultiplied ARGB words of a (bottom-up) container, top row first.
std::vector<std::uint32_t> topDownWords(const c32bppDIB& dib);

// Straight (not premultiplied) RGBA, top-down, 4 bytes a pixel.
struct RgbaImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;
    const std::uint8_t* at(int x, int y) const { return &pixels[(std::size_t(y) * width + x) * 4]; }
};

// Every unsigned number in a text file, in order (the PngSuite's JSON references: straight RGBA,
// 16-bit files in 16 bits).
std::vector<std::uint32_t> readJsonNumbers(const std::filesystem::path& path);

// The GIF test suite's reference files (INI-like): "section.key" -> value.
std::map<std::string, std::string> readSuiteConf(const std::filesystem::path& path);

// Reference decode of a PNG through libpng (8-bit RGBA); empty image on failure.
RgbaImage readPngReference(const std::filesystem::path& path);
RgbaImage decodePngReference(const std::vector<std::uint8_t>& png);

// A Windows bitmap file from top-down BGRA rows of the given depth (24 or 32); positive height
// writes bottom-up as usual, topDown writes a negative height.
std::vector<std::uint8_t> makeBmp(int width, int height, int bitsPixel,
                                  const std::vector<std::uint8_t>& bgraTopDown, bool topDown = false);

}  // namespace tessary::test
