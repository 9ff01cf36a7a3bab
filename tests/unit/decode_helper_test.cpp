// The module's decoding in a helper process: a decoder that crashes, hangs, balloons or reaches
// out costs one load a reason, and the next load through the same facade works.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "imaging/c32bppDIB.h"
#include "module/tessary_imaging.h"
#include "platform/decode_helper.h"
#include "platform/gdiplus.h"
#include "support/test_support.h"

namespace tessary {
namespace {

using platform::cGDIPlus;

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

private:
    const char* name_;
    std::optional<std::string> previous_;
};

std::vector<std::uint8_t> tiffWith(const std::string& word) {
    std::vector<std::uint8_t> bytes{'I', 'I', '*', 0};
    bytes.insert(bytes.end(), word.begin(), word.end());
    return bytes;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

class DecodeHelper : public ::testing::Test {
protected:
    // The helper's address-space limit leaves no room for the sanitizer's shadow memory: its
    // allocations fail before any decoder runs. The release build runs these.
    void SetUp() override {
        if (kAddressSanitizer) GTEST_SKIP() << "the helper's address-space limit and AddressSanitizer exclude each other";
    }
    DecodeResult load(const std::string& word, c32bppDIB& dib) {
        std::vector<std::uint8_t> bytes = tiffWith(word);
        return facade_.DecodeWithGdiplus(std::string(), bytes, dib, 0);
    }
    // The picture every good load gives: red, green.
    void expectGoodLoad(const std::string& after) {
        c32bppDIB dib;
        const DecodeResult result = load("GOOD", dib);
        ASSERT_TRUE(result.decoded()) << "after " << after << ": " << result.reason;
        ASSERT_EQ(dib.Width(), 2);
        ASSERT_EQ(dib.Height(), 1);
        const test::Pixel left = test::pixelAt(dib, 0, 0), right = test::pixelAt(dib, 1, 0);
        EXPECT_EQ(left[2], 255);
        EXPECT_EQ(left[1], 0);
        EXPECT_EQ(right[1], 255);
        EXPECT_EQ(right[2], 0);
    }

    EnvScope sandbox_{"TESSARY_SANDBOX", "on"};
    EnvScope module_{"TESSARY_IMAGING", TESSARY_MISBEHAVING_MODULE};
    EnvScope timeout_{"TESSARY_DECODE_TIMEOUT_S", "1"};
    EnvScope memory_{"TESSARY_DECODE_MEMORY_MB", "1024"};
    cGDIPlus facade_;
};

TEST_F(DecodeHelper, EachMisbehaviourIsAReasonAndTheNextLoadWorks) {
    test::TempDir dir;
    const auto secret = dir.path() / "secret.txt";
    test::writeFile(secret, {'x'});
    const struct {
        std::string word;
        std::string reason;
    } cases[] = {
        {"NULLWRITE", "TIFF decoder crashed (signal 11)"},
        {"STACK", "TIFF decoder crashed (signal 11)"},
        {"LOOP", "TIFF decoder took longer than 1 s"},
        {"ALLOC", "TIFF decoder needed more than 1024 MB"},
        {"OPEN:" + secret.string(), "could not open the file"},
        {"CONNECT", "could not make a socket"},
    };
    for (const auto& c : cases) {
        c32bppDIB dib;
        const DecodeResult result = load(c.word, dib);
        EXPECT_FALSE(result.decoded()) << c.word;
        EXPECT_EQ(result.reason, c.reason) << c.word;
        EXPECT_EQ(dib.Handle(), 0u) << c.word;
        expectGoodLoad(c.word);
    }
}

// In process nothing refuses the file or the socket: the refusals above are the sandbox's.
TEST_F(DecodeHelper, InProcessTheSameDecoderReachesOut) {
    EnvScope off("TESSARY_SANDBOX", "off");
    test::TempDir dir;
    const auto secret = dir.path() / "secret.txt";
    test::writeFile(secret, {'x'});
    for (const std::string word : {"OPEN:" + secret.string(), std::string("CONNECT")}) {
        c32bppDIB dib;
        EXPECT_TRUE(load(word, dib).decoded()) << word;
    }
}

// Answers as a broken or hostile helper could give them; each is refused whole.
TEST_F(DecodeHelper, AGarbledAnswerIsACleanFailure) {
    auto words = [](std::initializer_list<std::int32_t> values) {
        std::vector<std::uint8_t> bytes(values.size() * 4);
        std::memcpy(bytes.data(), values.begin(), bytes.size());
        return bytes;
    };
    const struct {
        const char* what;
        std::vector<std::uint8_t> answer;
        const char* reason;
    } cases[] = {
        {"pixels without a memfd", words({TiOk, 2, 1, 0, 0}), "TIFF decoder answered nonsense"},
        {"a huge reason", words({TiGenericError, 0, 0, 1 << 30, 0}), "TIFF decoder answered nonsense"},
        {"a huge profile", words({TiGenericError, 0, 0, 0, -1}), "TIFF decoder answered nonsense"},
        {"a negative size", words({TiOk, -2, 1, 0, 0}), "TIFF decoder answered nonsense"},
        {"a reason that never comes", words({TiGenericError, 0, 0, 100, 0}), "TIFF decoder answered nonsense"},
        {"half a header", {1, 2, 3}, "TIFF decoder took longer than 1 s"},
    };
    for (const auto& c : cases) {
        platform::testing::AnswerGarbageOnce(c.answer);
        c32bppDIB dib;
        const DecodeResult result = load("GOOD", dib);
        EXPECT_FALSE(result.decoded()) << c.what;
        EXPECT_EQ(result.reason, c.reason) << c.what;
        EXPECT_EQ(dib.Handle(), 0u) << c.what;
        expectGoodLoad(c.what);
    }
}

TEST(DecodeHelperFormats, NamesTheFormatFromTheFirstBytes) {
    const struct {
        std::string bytes;
        const char* name;
    } cases[] = {
        {std::string("II*\0", 4), "TIFF"},         {std::string("MM\0*", 4), "TIFF"},
        {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "WebP"}, {std::string("\0\0\0\x1c" "ftypavif", 12), "AVIF"},
        {std::string("\0\0\0\x18" "ftypheic", 12), "HEIF"}, {"\xff\x0a", "JPEG XL"},
        {"<?xml version=\"1.0\"?><svg/>", "SVG"},  {"??", "image"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::FormatNameOf({reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size()}),
                  c.name)
            << c.bytes;
}

}  // namespace
}  // namespace tessary
