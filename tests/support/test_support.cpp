/*
 * Gives the tests shared fixtures and readers. Loaded containers keep rows bottom-up, so the pixel
 * readers flip each row index to hand callers the top row first. Reference data comes from three
 * sources: a conf file read into "section.key" entries, every digit run in a text file, and a
 * libpng decode to straight RGBA. Canvas owns a bitmap section and a memory context, and its
 * destructor deselects the bitmap before deleting either one. Under AddressSanitizer, a global
 * test environment chooses between running the leak check and leaving the process early.
 */
#include "support/test_support.h"

#include "imaging/c32bppDIB.h"

#include <png.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

namespace tessary::test {

// Each row is copied Width() words from a stride of scanWidth(), so row padding is dropped; with a
// height of 3, output row 0 comes from memory row 2.
std::vector<std::uint32_t> topDownWords(const c32bppDIB& dib) {
    std::vector<std::uint32_t> out;
    for (int y = 0; y < dib.Height(); ++y) {
        const auto* row = reinterpret_cast<const std::uint32_t*>(dib.BitsPointer() +
                                                                 std::size_t(dib.Height() - 1 - y) * std::size_t(dib.scanWidth()));
        out.insert(out.end(), row, row + dib.Width());
    }
    return out;
}

// Keys take the most recent section as a prefix, so a key before any section becomes ".key". The
// separator must be exactly " = ", and a repeated key keeps its last value: "[a]" followed by "k =
// v" yields a.k = v.
std::map<std::string, std::string> readSuiteConf(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::map<std::string, std::string> values;
    std::string section;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            section = line.substr(1, line.find(']') - 1);
            continue;
        }
        const auto eq = line.find(" = ");
        if (eq != std::string::npos) values[section + "." + line.substr(0, eq)] = line.substr(eq + 3);
    }
    return values;
}

// Any character other than a digit ends a number, so "-3" gives 3 and "1.5" gives 1 and 5; digits
// beyond 32 bits wrap modulo 2^32.
std::vector<std::uint32_t> readJsonNumbers(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::vector<std::uint32_t> values;
    std::uint32_t current = 0;
    bool inNumber = false;
    for (char ch; in.get(ch);) {
        if (ch >= '0' && ch <= '9') {
            current = current * 10 + std::uint32_t(ch - '0');
            inNumber = true;
        } else if (inNumber) {
            values.push_back(current);
            current = 0;
            inNumber = false;
        }
    }
    // A number that runs to the end of the file has no character after it to close it.
    if (inNumber) values.push_back(current);
    return values;
}

// A variable that is set but empty still counts as a value to restore; with present false the
// variable is set to an empty string rather than unset.
ImagingLibraryScope::ImagingLibraryScope(bool present) {
    if (const char* value = std::getenv("TESSARY_IMAGING")) {
        hadValue_ = true;
        previous_ = value;
    }
    ::setenv("TESSARY_IMAGING", present ? TESSARY_IMAGING_FILE : "", 1);
}

ImagingLibraryScope::~ImagingLibraryScope() {
    if (hadValue_)
        ::setenv("TESSARY_IMAGING", previous_.c_str(), 1);
    else
        ::unsetenv("TESSARY_IMAGING");
}

// An empty override counts as no override and falls back to the built-in folder.
std::filesystem::path testdata(const std::string& relative) {
    const char* overridden = std::getenv("TESSARY_TESTDATA");
    return std::filesystem::path(overridden && *overridden ? overridden : TESSARY_TESTDATA) / relative;
}

std::vector<std::uint8_t> readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// mkdtemp replaces the XXXXXX in the buffer itself, which is why the string's own data is passed;
// every test depends on the folder, so failure aborts.
TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tessary-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    path_ = pattern;
}

// Owner access is put back on the folder first, in case a test removed it and it would block
// removal; the error_code forms keep the destructor from throwing.
TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
}

// The stride rounds each row's bits up to a multiple of 32: a width of 3 at 24 bits is 72 bits,
// rounded to 96, so 12 bytes. A negative height asks for a top-down section, which matches row().
Canvas::Canvas(int width, int height, int bitsPixel, bool topDown, const std::vector<gdi::RGBQUAD>& colours)
    : width_(width), height_(height), bitsPixel_(bitsPixel), topDown_(topDown),
      stride_(((width * bitsPixel + 31) & ~31) / 8) {
    gdi::BITMAPINFO info{};
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = topDown ? -height : height;
    info.bmiHeader.biBitCount = std::uint16_t(bitsPixel);
    info.bmiHeader.biClrUsed = std::uint32_t(colours.size());
    // At most 256 palette entries are copied.
    for (std::size_t i = 0; i < colours.size() && i < 256; ++i) info.bmiColors[i] = colours[i];
    void* bits = nullptr;
    bitmap_ = gdi::CreateDIBSection(0, &info, gdi::DIB_RGB_COLORS, &bits);
    bits_ = static_cast<std::uint8_t*>(bits);
    dc_ = gdi::CreateCompatibleDC(0);
    // The previous selection is saved so the destructor can restore it before deleting the context
    // and then the bitmap.
    previous_ = gdi::SelectObject(dc_, bitmap_);
}

Canvas::~Canvas() {
    gdi::SelectObject(dc_, previous_);
    gdi::DeleteDC(dc_);
    gdi::DeleteObject(bitmap_);
}

// The pixel's bytes fill the low end of a zeroed word; at depths below 8 bits no bytes are copied
// and the result is 0.
std::uint32_t Canvas::get(int x, int y) const {
    std::uint32_t v = 0;
    std::memcpy(&v, at(x, y), std::size_t(bitsPixel_ / 8));
    return v;
}

void Canvas::set(int x, int y, std::uint32_t v) { std::memcpy(at(x, y), &v, std::size_t(bitsPixel_ / 8)); }

void Canvas::fill(std::uint32_t v) {
    for (int y = 0; y < height_; ++y)
        for (int x = 0; x < width_; ++x) set(x, y, v);
}

// 'a' gives i = 1, so red 37, green 91 and blue 60, which is 0x255B3C; the top byte stays 0, so
// alpha is 0.
std::uint32_t letterColour(char c) {
    const std::uint32_t i = std::uint32_t(c - 'a' + 1);
    return ((i * 37) & 0xFF) << 16 | ((i * 91) & 0xFF) << 8 | ((i * 53 + 7) & 0xFF);
}

// A pixel that matches no legend letter and is not untouched stays '?'. A letter match overrides
// '.', and when two letters share a colour the later one in the legend wins.
Grid grid(const Canvas& canvas, const std::string& legend, std::uint32_t untouched) {
    Grid g(std::size_t(canvas.height()), std::string(std::size_t(canvas.width()), '?'));
    for (int y = 0; y < canvas.height(); ++y)
        for (int x = 0; x < canvas.width(); ++x) {
            const std::uint32_t v = canvas.get(x, y);
            if (v == untouched) g[y][x] = '.';
            for (char c : legend)
                if (v == letterColour(c)) g[y][x] = c;  // alpha 0 included in the match
        }
    return g;
}

// y counts from the top and is flipped to the stored bottom-up row; the bytes are returned in
// storage order, B, G, R, A.
Pixel pixelAt(const c32bppDIB& dib, int x, int y) {
    const std::uint8_t* p =
        dib.BitsPointer() + std::size_t(dib.Height() - 1 - y) * dib.scanWidth() + std::size_t(x) * 4;
    return {p[0], p[1], p[2], p[3]};
}

std::vector<Pixel> pixelsOf(const c32bppDIB& dib) {
    std::vector<Pixel> out;
    for (int y = 0; y < dib.Height(); ++y)
        for (int x = 0; x < dib.Width(); ++x) out.push_back(pixelAt(dib, x, y));
    return out;
}

// version must be set before begin. When begin fails, the image returned has width 0, which
// differenceFrom reports as "no reference".
RgbaImage decodePngReference(const std::vector<std::uint8_t>& png) {
    RgbaImage img;
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return img;
    image.format = PNG_FORMAT_RGBA;
    img.pixels.resize(PNG_IMAGE_SIZE(image));
    // A row stride of 0 asks libpng for tightly packed rows; on failure the image is freed here
    // and an empty image returned, so width and height are set only on success.
    if (!png_image_finish_read(&image, nullptr, img.pixels.data(), 0, nullptr)) {
        png_image_free(&image);
        return RgbaImage{};
    }
    img.width = int(image.width);
    img.height = int(image.height);
    return img;
}

RgbaImage readPngReference(const std::filesystem::path& path) { return decodePngReference(readFile(path)); }

std::vector<std::uint8_t> makeBmp(int width, int height, int bitsPixel,
                                  const std::vector<std::uint8_t>& bgraTopDown, bool topDown) {
    // 54 is the 14-byte file header plus the 40-byte info header, and pixel data starts straight
    // after them at offset 54.
    const int stride = ((width * bitsPixel + 31) & ~31) / 8;
    const std::uint32_t imageSize = std::uint32_t(stride * height);
    std::vector<std::uint8_t> out(54 + imageSize, 0);
    auto put16 = [&](std::size_t at, std::uint16_t v) { out[at] = v & 0xFF; out[at + 1] = v >> 8; };
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out[at + i] = (v >> (8 * i)) & 0xFF;
    };
    out[0] = 'B';
    out[1] = 'M';
    put32(2, std::uint32_t(out.size()));
    put32(10, 54);
    put32(14, 40);
    put32(18, std::uint32_t(width));
    put32(22, std::uint32_t(topDown ? -height : height));
    put16(26, 1);
    put16(28, std::uint16_t(bitsPixel));
    put32(34, imageSize);
    for (int y = 0; y < height; ++y) {
        const int fileRow = topDown ? y : height - 1 - y;
        std::uint8_t* dst = &out[54 + std::size_t(fileRow) * stride];
        // The source always has 4 bytes a pixel, and only the first bitsPixel/8 of them are
        // copied, so a 24-bit file drops alpha.
        for (int x = 0; x < width; ++x) {
            const std::uint8_t* src = &bgraTopDown[(std::size_t(y) * width + x) * 4];
            std::memcpy(dst + x * (bitsPixel / 8), src, std::size_t(bitsPixel / 8));
        }
    }
    return out;
}

}  // namespace tessary::test

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>

namespace {
// The library counts as loaded when any line of the process's memory map names it.
bool imagingLibraryLoaded() {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
        if (line.find("libtessary-imaging") != std::string::npos) return true;
    return false;
}

// The leak check runs once the tests are done, before the process exits. A process that has the
// imaging library loaded (and with it the desktop's decoders) ends here without one:
// LeakSanitizer's own tracer crashes on such processes ("Tracer caught signal 11", seen under
// ctest only, in every clean-clone run of late), which would fail tests that passed. The
// library's own code is leak-checked by its fuzz target, which runs it under libFuzzer's checks.
class LeakCheckBeforeExit : public ::testing::Environment {
    // _exit skips stdio flushing and exit handlers, so output is flushed by hand; the exit status
    // follows whether the whole run passed.
    void TearDown() override {
        if (!imagingLibraryLoaded()) {
            __lsan_do_leak_check();
            return;
        }
        std::fflush(stdout);
        std::fflush(stderr);
        ::_exit(::testing::UnitTest::GetInstance()->Passed() ? 0 : 1);
    }
};
// Registration runs during static initialisation, before the tests start.
[[maybe_unused]] ::testing::Environment* const leakCheck =
    ::testing::AddGlobalTestEnvironment(new LeakCheckBeforeExit);
}  // namespace
#endif
