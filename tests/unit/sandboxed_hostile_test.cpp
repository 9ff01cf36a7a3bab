// The imaging library's formats, whole and damaged, decoded through the helper process by the
// core's loads: each file gives a sound picture or a failure with a reason that is the decoder's
// own (a helper that crashed or hung on it is a fault of the decoder that the sandbox only
// contains), and the test process is left as it was.
#include <gtest/gtest.h>

#include <jxl/encode.h>
#include <jxl/encode_cxx.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "imaging/c32bppDIB.h"
#include "support/test_support.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;

using test::kAddressSanitizer;

using test::EnvScope;

// What the process holds that a decode could leave behind.
struct ProcessState {
    std::size_t descriptors = 0;
    std::size_t memfdMappings = 0;
    std::size_t children = 0;
    std::size_t zombies = 0;

    static ProcessState Now() {
        ProcessState s;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++s.descriptors;
        std::ifstream maps("/proc/self/maps");
        for (std::string line; std::getline(maps, line);)
            if (line.find("/memfd:") != std::string::npos) ++s.memfdMappings;
        const std::string self = std::to_string(::getpid());
        for (const auto& e : fs::directory_iterator("/proc")) {
            const std::string name = e.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::ifstream stat(e.path() / "stat");
            std::string text;
            std::getline(stat, text);
            // pid (name) state ppid ...: the name may hold spaces and parentheses.
            const auto close = text.rfind(')');
            if (close == std::string::npos || close + 4 > text.size()) continue;
            const char state = text[close + 2];
            const std::string rest = text.substr(close + 4);
            if (rest.substr(0, rest.find(' ')) != self) continue;
            ++s.children;
            if (state == 'Z') ++s.zombies;
        }
        return s;
    }
};

// A lossless 48 x 32 JPEG XL of a colour ramp: libjxl is there for the module, no file of the
// format is among the suites.
std::vector<std::uint8_t> rampJxl() {
    auto enc = JxlEncoderMake(nullptr);
    JxlBasicInfo info;
    JxlEncoderInitBasicInfo(&info);
    info.xsize = 48;
    info.ysize = 32;
    info.uses_original_profile = JXL_TRUE;
    EXPECT_EQ(JxlEncoderSetBasicInfo(enc.get(), &info), JXL_ENC_SUCCESS);
    JxlColorEncoding srgb;
    JxlColorEncodingSetToSRGB(&srgb, JXL_FALSE);
    EXPECT_EQ(JxlEncoderSetColorEncoding(enc.get(), &srgb), JXL_ENC_SUCCESS);
    JxlEncoderFrameSettings* settings = JxlEncoderFrameSettingsCreate(enc.get(), nullptr);
    JxlEncoderSetFrameLossless(settings, JXL_TRUE);
    std::vector<std::uint8_t> rgb(48 * 32 * 3);
    for (std::size_t i = 0; i < rgb.size(); i += 3) {
        const std::size_t p = i / 3;
        rgb[i] = std::uint8_t(p % 48 * 5), rgb[i + 1] = std::uint8_t(p / 48 * 7), rgb[i + 2] = 90;
    }
    const JxlPixelFormat format{3, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
    EXPECT_EQ(JxlEncoderAddImageFrame(settings, &format, rgb.data(), rgb.size()), JXL_ENC_SUCCESS);
    JxlEncoderCloseInput(enc.get());
    std::vector<std::uint8_t> out(1 << 16);
    std::uint8_t* next = out.data();
    std::size_t avail = out.size();
    EXPECT_EQ(JxlEncoderProcessOutput(enc.get(), &next, &avail), JXL_ENC_SUCCESS);
    out.resize(std::size_t(next - out.data()));
    return out;
}

std::vector<std::uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

class SandboxedHostileFiles : public ::testing::Test {
protected:
    // The helper's address-space limit leaves no room for the sanitizer's shadow memory; the
    // release build runs these.
    void SetUp() override {
        if (kAddressSanitizer) GTEST_SKIP() << "the helper's address-space limit and AddressSanitizer exclude each other";
    }

    // The reason a load gives is its decoder's, not one of a helper that failed.
    static void expectCleanFailure(const c32bppDIB& dib) {
        const std::string& reason = dib.LastLoadError();
        EXPECT_FALSE(reason.empty()) << "a failure without a reason";
        for (const char* helperFailure : {"decoder crashed", "took longer than", "answered nonsense",
                                          "stopped without answering", "could not be reached", "could not be mapped"})
            EXPECT_EQ(reason.find(helperFailure), std::string::npos) << reason;
    }
    static void expectSoundPicture(const c32bppDIB& dib) {
        ASSERT_NE(dib.Handle(), 0u);
        ASSERT_GT(dib.Width(), 0);
        ASSERT_GT(dib.Height(), 0);
        for (const test::Pixel& p : test::pixelsOf(dib))
            if (p[0] > p[3] || p[1] > p[3] || p[2] > p[3]) {
                ADD_FAILURE() << "colour above alpha";
                return;
            }
    }

    test::ImagingLibraryScope library_{true};
    EnvScope sandbox_{"TESSARY_SANDBOX", "on"};
};

TEST_F(SandboxedHostileFiles, EveryFileOfTheLibrarysFormatsDecodesOrFailsWithItsReason) {
    const auto started = std::chrono::steady_clock::now();
    std::vector<fs::path> whole;
    for (const auto& e : fs::recursive_directory_iterator(test::testdata("bridge"))) {
        const std::string ext = e.path().extension().string();
        if (ext == ".tif" || ext == ".tiff" || ext == ".webp" || ext == ".avif") whole.push_back(e.path());
    }
    std::sort(whole.begin(), whole.end());
    ASSERT_FALSE(whole.empty()) << "the suites' TIFF, WebP and AVIF files are missing";

    // The helper exists from the first load on: the state to come back to is the one after it.
    {
        c32bppDIB first;
        ASSERT_TRUE(first.LoadPicture_File(whole.front().string())) << first.LastLoadError();
    }
    const ProcessState before = ProcessState::Now();

    // Damaged on purpose (a picture of the part that reads, or a failure) and float samples,
    // which the library does not convert; every other file is a picture.
    const std::vector<std::string> mayFail = {"ycbcr_lzw_broken.tif", "cmyk_u8_trunc_case.tif", "rgb32f_bw.tiff",
                                              "rgb32f_color.tiff"};
    for (const fs::path& path : whole) {
        const std::string name = path.filename().string();
        SCOPED_TRACE(name);
        c32bppDIB dib;
        if (dib.LoadPicture_File(path.string())) {
            expectSoundPicture(dib);
            // The helper's picture is the one this process decodes itself.
            EnvScope inProcess("TESSARY_SANDBOX", "off");
            c32bppDIB own;
            ASSERT_TRUE(own.LoadPicture_File(path.string())) << own.LastLoadError();
            ASSERT_EQ(own.Width(), dib.Width());
            ASSERT_EQ(own.Height(), dib.Height());
            EXPECT_TRUE(test::pixelsOf(own) == test::pixelsOf(dib)) << "pixels differ from the in-process decode";
        } else {
            EXPECT_NE(std::find(mayFail.begin(), mayFail.end(), name), mayFail.end()) << dib.LastLoadError();
            expectCleanFailure(dib);
        }
    }

    // Cut and bit-flipped variants of one file per format, SVG and JPEG XL included.
    const std::string svg = R"(<svg xmlns="http://www.w3.org/2000/svg" width="40" height="30">)"
                            R"(<circle cx="20" cy="15" r="12" fill="green" fill-opacity="0.5"/></svg>)";
    const fs::path bridge = test::testdata("bridge");
    const struct {
        const char* format;
        std::vector<std::uint8_t> bytes;
    } seeds[] = {
        {"TIFF", test::readFile(bridge / "image-rs/images/tiff/testsuite/hpredict.tiff")},
        {"WebP", test::readFile(bridge / "image-rs/images/webp/extended_images/lossy_alpha.webp")},
        {"AVIF", test::readFile(bridge / "avif-sample-images/plum-blossom-large.profile0.8bpc.yuv420.alpha-full.avif")},
        {"SVG", bytesOf(svg)},
        {"JPEG XL", rampJxl()},
    };
    std::size_t variants = 0;
    for (const auto& seed : seeds) {
        SCOPED_TRACE(seed.format);
        ASSERT_GT(seed.bytes.size(), 64u);
        std::vector<std::pair<std::string, std::vector<std::uint8_t>>> damaged;
        const std::size_t size = seed.bytes.size();
        for (std::size_t cut = 1; cut < size; cut += std::max<std::size_t>(1, size / 40))
            damaged.emplace_back("cut at " + std::to_string(cut),
                                 std::vector<std::uint8_t>(seed.bytes.begin(), seed.bytes.begin() + std::ptrdiff_t(cut)));
        std::uint32_t random = 7;
        for (int flip = 0; flip < 40; ++flip) {
            random = random * 1103515245u + 12345u;
            // Headers matter most: half the flips fall into the first 64 bytes.
            const std::size_t at = (random >> 8) % (flip % 2 ? size : 64);
            auto bytes = seed.bytes;
            bytes[at] ^= std::uint8_t(1u << (random >> 4 & 7));
            damaged.emplace_back("bit flip at " + std::to_string(at), std::move(bytes));
        }
        for (auto& [what, bytes] : damaged) {
            SCOPED_TRACE(what);
            ++variants;
            c32bppDIB dib;
            if (dib.LoadPicture_Stream(bytes))
                expectSoundPicture(dib);
            else
                expectCleanFailure(dib);
        }
    }

    // Nothing of any decode is left: no descriptor, no shared pixels mapped, no helper that
    // was not waited for.
    const ProcessState after = ProcessState::Now();
    EXPECT_EQ(after.descriptors, before.descriptors);
    EXPECT_EQ(after.memfdMappings, before.memfdMappings);
    EXPECT_LE(after.children, before.children);
    EXPECT_EQ(after.zombies, 0u);
    // And the helper still decodes.
    c32bppDIB last;
    ASSERT_TRUE(last.LoadPicture_File(whole.back().string())) << last.LastLoadError();
    expectSoundPicture(last);
    std::printf("%zu files and %zu damaged variants in %.1f s\n", whole.size(), variants,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
}

}  // namespace
}  // namespace tessary
