// The save front-end: which encoder writes, the overwrite question and replaced files, the PNG
// property store's lifetime and answers, what an empty container does.
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <functional>

#include "formats/png/png_properties.h"
#include "imaging/c32bppDIB.h"
#include "platform/user_interface.h"
#include "support/test_support.h"
#include "unit/png_test_helpers.h"

namespace tessary {
namespace {

// An opaque grey ramp: the own encoder writes it as greyscale, the imaging library as RGB.
void greyPicture(c32bppDIB& dib, int w = 8, int h = 4) {
    // ASSERT_TRUE in a void helper only returns from greyPicture, so a failed InitializeDIB lets
    // the calling test go on with an empty container.
    ASSERT_TRUE(dib.InitializeDIB(w, h));
    std::uint8_t* p = dib.BitsPointer();
    // Four bytes per pixel, three equal colour bytes and alpha 255: at the default 8 x 4 the last
    // of 32 pixels gets 31 * 7 = 217, so the ramp does not wrap.
    for (int i = 0; i < w * h; ++i, p += 4) p[0] = p[1] = p[2] = std::uint8_t(i * 7), p[3] = 255;
    // Marking the picture as without alpha is what lets the own encoder choose greyscale for it.
    dib.Alpha(false);
}

// The colour type in a PNG's IHDR.
int pngColourType(const std::vector<std::uint8_t>& png) { return png.size() > 25 ? png[25] : -1; }

// A user interface whose answer to the overwrite question is set by the test, which counts how
// often it is asked and checks the question's wording each time.
class ScriptedAnswers : public platform::UserInterface {
public:
    // No by default, so a save that asks is refused until the test switches to Yes.
    platform::Answer answer = platform::Answer::No;
    int asked = 0;
    void ShowMessage(std::string_view, std::string_view, platform::MessageIcon) override {}
    platform::Answer AskYesNo(std::string_view text, std::string_view title) override {
        ++asked;
        EXPECT_EQ(text, "Overwrite existing file?");
        EXPECT_EQ(title, "Overwrite Confirmation");
        return answer;
    }
};

// Binds one format's file save with fixed options, so the loops below treat PNG, JPEG and TGA
// alike by name.
struct FileSave {
    const char* name;
    std::function<bool(c32bppDIB&, const std::string&, bool prompt)> save;
};

const FileSave kFileSaves[] = {
    {"png", [](c32bppDIB& d, const std::string& f, bool p) { return d.SaveToFile_PNG(f, p); }},
    {"jpg", [](c32bppDIB& d, const std::string& f, bool p) { return d.SaveToFile_JPG(f, 90, p); }},
    {"tga", [](c32bppDIB& d, const std::string& f, bool p) { return d.SaveToFile_TGA(f, true, true, false, p); }},
};

class SaveFrontEnd : public test::LeakCheckedTest {
protected:
    test::TempDir dir;
};

// The property store is set before anything else, so having a store alone must not make a save of
// an empty container succeed.
TEST_F(SaveFrontEnd, EveryOperationFailsOnAnEmptyContainer) {
    test::ImagingLibraryScope library(true);
    c32bppDIB dib;
    ASSERT_TRUE(dib.PngPropertySet(1, std::string("title")));
    const std::string path = (dir / "none").string();
    std::vector<std::uint8_t> out{1, 2, 3};
    EXPECT_FALSE(dib.SaveToFile(path, false));
    EXPECT_FALSE(dib.SaveToStream(out));
    for (const FileSave& s : kFileSaves) EXPECT_FALSE(s.save(dib, path, false)) << s.name;
    EXPECT_FALSE(dib.SaveToStream_PNG(out));
    EXPECT_FALSE(dib.SaveToStream_JPG(out));
    EXPECT_FALSE(dib.SaveToStream_TGA(out));
    // None of the failed file saves left a file behind.
    EXPECT_FALSE(std::filesystem::exists(path));

    // An empty file name fails with a picture too.
    greyPicture(dib);
    // Now that a picture exists, the failure comes from the empty name alone.
    for (const FileSave& s : kFileSaves) EXPECT_FALSE(s.save(dib, "", false)) << s.name;
}

TEST_F(SaveFrontEnd, OverwriteQuestionAndReadOnlyFiles) {
    test::ImagingLibraryScope library(true);
    c32bppDIB dib;
    greyPicture(dib);
    const std::vector<std::uint8_t> old{'o', 'l', 'd'};
    for (const FileSave& s : kFileSaves) {
        SCOPED_TRACE(s.name);
        const std::string path = (dir / (std::string("exists.") + s.name)).string();

        // Without a user interface the answer is No.
        test::writeFile(path, old);
        // No user interface is registered here: the first pass relies on the default, later passes
        // on the reset at the end of the loop.
        EXPECT_FALSE(s.save(dib, path, true));
        EXPECT_EQ(test::readFile(path), old);

        ScriptedAnswers ui;
        platform::SetUserInterface(&ui);
        EXPECT_FALSE(s.save(dib, path, true));
        EXPECT_EQ(ui.asked, 1);
        EXPECT_EQ(test::readFile(path), old);

        // A read-only file is replaced, and stays read-only.
        ::chmod(path.c_str(), 0444);
        ui.answer = platform::Answer::Yes;
        // The answer Yes replaces the file even though it was made read-only just before.
        EXPECT_TRUE(s.save(dib, path, true));
        EXPECT_EQ(ui.asked, 2);
        // The written picture is longer than the three old bytes, so the old content is gone.
        EXPECT_GT(test::readFile(path).size(), old.size());
        struct stat st{};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0444u);
        ::chmod(path.c_str(), 0644);

        // Without the question when PromptOverwrite is False.
        test::writeFile(path, old);
        EXPECT_TRUE(s.save(dib, path, false));
        EXPECT_EQ(ui.asked, 2);
        // The interface is a local of this pass and is destroyed at its end; leaving it registered
        // would leave a dangling pointer for the next format.
        platform::SetUserInterface(nullptr);

        c32bppDIB back;
        ASSERT_TRUE(back.LoadPicture_File(path));
        EXPECT_EQ(back.Width(), 8);
        EXPECT_EQ(back.Height(), 4);
    }
}

// SaveToFile here goes through the bitmap writer, which, unlike the formats above, must leave a
// read-only file as it is; root is skipped because its writes are not bound by 0444.
TEST_F(SaveFrontEnd, TheBitmapWriterCannotReplaceAReadOnlyFile) {
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
    c32bppDIB dib;
    greyPicture(dib);
    const std::string path = (dir / "ro.bmp").string();
    test::writeFile(path, {'o', 'l', 'd'});
    ::chmod(path.c_str(), 0444);
    EXPECT_FALSE(dib.SaveToFile(path, false));
    EXPECT_EQ(test::readFile(path).size(), 3u);
}

TEST_F(SaveFrontEnd, TargetsThatCannotBeWritten) {
    test::ImagingLibraryScope library(true);
    c32bppDIB dib;
    greyPicture(dib);
    for (const FileSave& s : kFileSaves) {
        SCOPED_TRACE(s.name);
        const auto missing = dir / "no-such-folder" / (std::string("x.") + s.name);
        EXPECT_FALSE(s.save(dib, missing.string(), false));
        EXPECT_FALSE(std::filesystem::exists(missing.parent_path()));
        // A folder is not deleted to make room.
        EXPECT_FALSE(s.save(dib, dir.path().string(), false));
        EXPECT_TRUE(std::filesystem::is_directory(dir.path()));
    }
}

// Which encoder writes a PNG: the library when there is no property store, the store when
// there is one, each falling back on the other.
TEST_F(SaveFrontEnd, PngEncoderChoice) {
    // colourType 2 is the library's RGB and 0 the own encoder's greyscale, as greyPicture's
    // comment gives.
    struct Case {
        const char* name;
        bool library, zlib, store;
        int colourType;  // -1: the save fails
        bool title;
    };
    const Case cases[] = {
        {"library first without a store", true, true, false, 2, false},
        {"own encoder without the library", false, true, false, 0, false},
        {"the store writes its title", true, true, true, 0, true},
        {"library when the store cannot", true, false, true, 2, false},
        {"nothing can write", false, false, true, -1, false},
        {"own encoder needs zlib", false, false, false, -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::ImagingLibraryScope library(c.library);
        // With c.zlib false the variable is set to an empty value; with true it is left unset.
        test::ScopedEnv zlib("TESSARY_ZLIB", c.zlib ? std::nullopt : std::optional<std::string>(""));
        c32bppDIB dib;
        greyPicture(dib);
        if (c.store) {
            ASSERT_TRUE(dib.PngPropertySet(1, std::string("A title")));
        }

        // One byte is too short for pngColourType, so a failed save that leaves it reads -1; a
        // good save must start the PNG at offset 0 for byte 25 to be IHDR's colour type.
        std::vector<std::uint8_t> stream{9};
        EXPECT_EQ(dib.SaveToStream_PNG(stream), c.colourType >= 0);
        EXPECT_EQ(pngColourType(stream), c.colourType);

        // A failed save leaves what was there.
        const std::string path = (dir / "choice.png").string();
        const std::vector<std::uint8_t> old{'o', 'l', 'd'};
        test::writeFile(path, old);
        EXPECT_EQ(dib.SaveToFile_PNG(path, false), c.colourType >= 0);
        if (c.colourType < 0) {
            EXPECT_EQ(test::readFile(path), old);
            continue;
        }
        // The file save writes the same bytes as the stream save.
        EXPECT_EQ(test::readFile(path), stream);
        PngPropertyChunks chunks;
        ASSERT_TRUE(ReadPngPropertyChunks(stream, chunks));
        // A title appears only when the store wrote: with a store but no zlib the library writes
        // RGB and drops the title.
        ASSERT_EQ(chunks.texts.size(), c.title ? 1u : 0u);
        if (c.title) {
            EXPECT_EQ(chunks.texts[0].keyword, "Title");
            EXPECT_EQ(chunks.texts[0].text, "A title");
        }
        c32bppDIB back;
        ASSERT_TRUE(back.LoadPicture_Stream(stream));
        ASSERT_EQ(back.Width(), dib.Width());
        // The comparison spans scanWidth * Height bytes, whole rows, so every pixel must come back
        // exactly.
        EXPECT_EQ(0, std::memcmp(back.BitsPointer(), dib.BitsPointer(), std::size_t(dib.scanWidth()) * dib.Height()));
    }
}

TEST_F(SaveFrontEnd, PropertyStoreLifetime) {
    c32bppDIB dib;
    // Without a store: the defined empty answers, and nothing to remove.
    EXPECT_EQ(dib.PngPropertyGet(4096), PngValue(std::int64_t(-1)));
    EXPECT_EQ(dib.PngPropertyGet(2048), PngValue(PngDate{}));
    EXPECT_EQ(dib.PngPropertyGet(1), PngValue(std::string()));
    EXPECT_EQ(dib.PngPropertyGet(8192), PngValue(std::string()));
    // Setting with no value removes, and with no store there is nothing to remove.
    EXPECT_FALSE(dib.PngPropertySet(1));

    EXPECT_TRUE(dib.PngPropertySet(4096, std::int64_t(0x00FF00)));
    EXPECT_EQ(dib.PngPropertyGet(4096), PngValue(std::int64_t(0x00FF00)));
    EXPECT_TRUE(dib.PngPropertySet(1024, std::string("v"), "Key"));
    // The key is found under "key" although it was set as "Key".
    EXPECT_EQ(dib.PngPropertyGet(1024, "key"), PngValue(std::string("v")));
    EXPECT_TRUE(dib.PngPropertySet(1024, std::nullopt, "Key"));
    // Property 3 is refused even with a store present.
    EXPECT_FALSE(dib.PngPropertySet(3, std::string("x")));

    // After -1 the store answers like no store: 4096 is -1 again, and removing it fails as at the
    // start.
    EXPECT_TRUE(dib.PngPropertySet(-1));
    EXPECT_EQ(dib.PngPropertyGet(4096), PngValue(std::int64_t(-1)));
    EXPECT_FALSE(dib.PngPropertySet(4096));
}

TEST_F(SaveFrontEnd, StreamFormsReadBack) {
    test::ImagingLibraryScope library(true);
    c32bppDIB dib;
    ASSERT_TRUE(dib.InitializeDIB(64, 48));
    std::uint8_t* p = dib.BitsPointer();
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x, p += 4) {
            // The left half is opaque and the right half's alpha is 4 * y; the colours are scaled
            // by alpha, so none exceeds it, e.g. x = 40, y = 10 gives alpha 40 and red 160 * 40 /
            // 255 = 25.
            p[3] = std::uint8_t(x < 32 ? 255 : 4 * y);
            p[0] = std::uint8_t(x * 4 * p[3] / 255);
            p[1] = std::uint8_t(y * 5 * p[3] / 255);
            p[2] = std::uint8_t((x + y) * 2 * p[3] / 255);
        }
    dib.Alpha(true);
    const std::size_t bytes = std::size_t(dib.scanWidth()) * dib.Height();

    std::vector<std::uint8_t> png, tga, tgaAsked;
    ASSERT_TRUE(dib.SaveToStream_PNG(png));
    ASSERT_TRUE(dib.SaveToStream_TGA(tga, true, false, true, false));
    ASSERT_TRUE(dib.SaveToStream_TGA(tgaAsked, true, false, true, true));
    EXPECT_EQ(tga, tgaAsked);  // PromptOverwrite means nothing without a file
    // PNG and TGA are lossless, so the bytes, alpha included, must match exactly.
    for (auto* stream : {&png, &tga}) {
        c32bppDIB back;
        ASSERT_TRUE(back.LoadPicture_Stream(*stream));
        EXPECT_EQ(0, std::memcmp(back.BitsPointer(), dib.BitsPointer(), bytes));
    }

    // JPEG keeps the picture (over black, as premultiplied colours stand) within normal error.
    std::vector<std::uint8_t> jpg;
    ASSERT_TRUE(dib.SaveToStream_JPG(jpg, 90));
    c32bppDIB back;
    ASSERT_TRUE(back.LoadPicture_Stream(jpg));
    ASSERT_EQ(back.Width(), 64);
    double squared = 0;
    // Alpha bytes (every fourth) are left out; the mean is taken over the bytes * 3 / 4 colour
    // samples.
    for (std::size_t i = 0; i < bytes; ++i)
        if (i % 4 != 3) squared += std::pow(double(back.BitsPointer()[i]) - dib.BitsPointer()[i], 2);
    const double psnr = 10 * std::log10(255.0 * 255.0 / (squared / (bytes * 3 / 4)));
    // 35 dB allows a mean squared error up to 65025 / 10^3.5, about 20.6.
    EXPECT_GT(psnr, 35.0);

    // JPEG needs the library.
    test::ImagingLibraryScope none(false);
    // The scope above disables the library for the rest of the test, so both JPEG saves fail and
    // no file is created.
    EXPECT_FALSE(dib.SaveToStream_JPG(jpg, 90));
    EXPECT_FALSE(dib.SaveToFile_JPG((dir / "x.jpg").string(), 90, false));
    EXPECT_FALSE(std::filesystem::exists(dir / "x.jpg"));
}

}  // namespace
}  // namespace tessary
