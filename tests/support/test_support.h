// Shared test helpers: leak-checked fixture, test data paths, small picture builders.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/gdi.h"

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

// Straight (not premultiplied) RGBA, top-down, 4 bytes a pixel.
struct RgbaImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;
    const std::uint8_t* at(int x, int y) const { return &pixels[(std::size_t(y) * width + x) * 4]; }
};

// Reference decode of a PNG through libpng (8-bit RGBA); empty image on failure.
RgbaImage readPngReference(const std::filesystem::path& path);

// A Windows bitmap file from top-down BGRA rows of the given depth (24 or 32); positive height
// writes bottom-up as usual, topDown writes a negative height.
std::vector<std::uint8_t> makeBmp(int width, int height, int bitsPixel,
                                  const std::vector<std::uint8_t>& bgraTopDown, bool topDown = false);

}  // namespace tessary::test
