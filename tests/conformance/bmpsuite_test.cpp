// BMP conformance: every file of the BMP suite and of image-rs's BMP cases through the
// platform picture loader, drawn into a 32-bit section and compared with the reference
// renderings. "Good" files must match; questionable ones must match a reference or be refused
// cleanly, as recorded below; bad ones may do either but must not crash.
#include <png.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "imaging/c32bppDIB.h"
#include "platform/gdi.h"
#include "platform/picture.h"
#include "support/test_support.h"

namespace tessary {
namespace {

using namespace gdi;

enum class Outcome {
    Matches,         // a picture equal to one of the references
    ProfileIgnored,  // a picture equal to the reference with red and green swapped (see below)
    Refused,         // null
    Either,          // a picture or null; only a crash or sanitizer report fails
};

// A pixel of a picture no reference rendering exists for: top-down coordinates, 0xRRGGBB.
struct Probe {
    int x, y;
    std::uint32_t rgb;
};

struct Recorded {
    Outcome outcome;
    int tolerance = 0;  // per channel
    std::vector<Probe> probes = {};
};

// Fields wider than 8 bits were quantised from the same drawing as the 8-bit reference, each
// on its own (rgb32-111110 stores red 1690 of 2047, 210.53 of 255, where the reference says
// 210): one step either way is right.
constexpr int kWideFields = 1;

// What the loader does with the files whose validity is in doubt. A change here is a change
// of behaviour someone should notice.
const std::map<std::string, Recorded> kRecorded = {
    {"bmpsuite/q/pal1p1.bmp", {Outcome::Matches}},
    {"bmpsuite/q/pal2.bmp", {Outcome::Matches}},
    {"bmpsuite/q/pal2color.bmp", {Outcome::Matches}},
    {"bmpsuite/q/pal4rletrns.bmp", {Outcome::Matches}},
    {"bmpsuite/q/pal4rlecut.bmp", {Outcome::Matches}},
    {"bmpsuite/q/pal8rletrns.bmp", {Outcome::Matches}},
    {"bmpsuite/q/pal8rlecut.bmp", {Outcome::Matches}},
    {"bmpsuite/q/pal8offs.bmp", {Outcome::Matches}},
    {"bmpsuite/q/pal8oversizepal.bmp", {Outcome::Matches}},
    {"bmpsuite/q/pal8os2-sz.bmp", {Outcome::Matches}},
    {"bmpsuite/q/pal8os2-hs.bmp", {Outcome::Matches}},
    {"bmpsuite/q/pal8os2sp.bmp", {Outcome::Matches}},
    {"bmpsuite/q/pal8os2v2.bmp", {Outcome::Matches}},
    {"bmpsuite/q/pal8os2v2-16.bmp", {Outcome::Matches}},
    {"bmpsuite/q/pal8os2v2-sz.bmp", {Outcome::Matches}},
    {"bmpsuite/q/pal8os2v2-40sz.bmp", {Outcome::Matches}},
    {"bmpsuite/q/rgb24rle24.bmp", {Outcome::Refused}},   // OS/2 RLE24: not decoded
    {"bmpsuite/q/pal1huffmsb.bmp", {Outcome::Refused}},  // OS/2 Huffman 1D: not decoded
    {"bmpsuite/q/rgb16faketrns.bmp", {Outcome::Matches}},
    {"bmpsuite/q/rgb16-231.bmp", {Outcome::Matches}},
    {"bmpsuite/q/rgb16-3103.bmp", {Outcome::Matches}},
    {"bmpsuite/q/rgba16-4444.bmp", {Outcome::Matches}},
    {"bmpsuite/q/rgba16-5551.bmp", {Outcome::Matches}},
    {"bmpsuite/q/rgba16-1924.bmp", {Outcome::Matches}},
    {"bmpsuite/q/rgb24largepal.bmp", {Outcome::Matches}},
    {"bmpsuite/q/rgb24prof.bmp", {Outcome::Matches}},
    // Colour profiles are not applied, so the profile that would swap red and green back
    // does not: the stored colours come out.
    {"bmpsuite/q/rgb24prof2.bmp", {Outcome::ProfileIgnored}},
    {"bmpsuite/q/rgb24lprof.bmp", {Outcome::Matches}},
    {"bmpsuite/q/rgb24jpeg.bmp", {Outcome::Refused}},  // embedded JPEG/PNG are printer formats
    {"bmpsuite/q/rgb24png.bmp", {Outcome::Refused}},
    {"bmpsuite/q/rgb32h52.bmp", {Outcome::Matches}},
    {"bmpsuite/q/rgb32-xbgr.bmp", {Outcome::Matches}},
    {"bmpsuite/q/rgb32fakealpha.bmp", {Outcome::Matches}},
    {"bmpsuite/q/rgb32-111110.bmp", {Outcome::Matches, kWideFields}},
    {"bmpsuite/q/rgb32-7187.bmp", {Outcome::Matches, kWideFields}},
    {"bmpsuite/q/rgba32-1.bmp", {Outcome::Matches}},
    {"bmpsuite/q/rgba32-2.bmp", {Outcome::Matches}},
    {"bmpsuite/q/rgba32-1010102.bmp", {Outcome::Matches}},
    {"bmpsuite/q/rgba32-81284.bmp", {Outcome::Matches, kWideFields}},
    {"bmpsuite/q/rgba32-61754.bmp", {Outcome::Matches, kWideFields}},
    {"bmpsuite/q/rgba32abf.bmp", {Outcome::Matches}},
    {"bmpsuite/q/rgba32h56.bmp", {Outcome::Matches}},
    {"bmpsuite/q/rgba64.bmp", {Outcome::Refused}},  // 64 bits a pixel
    {"bmpsuite/x/ba-bm.bmp", {Outcome::Refused}},   // OS/2 bitmap array, not a bitmap file
    {"bmpsuite/b/rgb16-880.bmp", {Outcome::Matches}},  // bad only for its odd masks
    // No references: 4x4 red with masks that do not apply (BI_RGB); a 2x2 RLE picture whose
    // literal runs past the row and whose stream stops mid-code (undefined pixels stay black).
    {"image-rs/images/lenient/V5_A8_R8_G8_B8_Rgb_BadMask.bmp", {Outcome::Matches, 0, {{0, 0, 0xFF0000}, {3, 3, 0xFF0000}}}},
    {"image-rs/images/lenient/rle_overflow.bmp", {Outcome::Matches, 0, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0x0000FF}, {1, 1, 0xFF0000}}}},
};

struct Case {
    std::string file;                // relative to bmp/
    std::vector<std::string> refs;   // relative to bmp/; any one matching will do
    Recorded expect;
};

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::stringstream in(s);
    for (std::string part; std::getline(in, part, sep);) out.push_back(part);
    return out;
}

Recorded recorded(const std::string& file, Outcome otherwise) {
    const auto it = kRecorded.find(file);
    return it == kRecorded.end() ? Recorded{otherwise} : it->second;
}

std::vector<Case> allCases() {
    std::vector<Case> cases;
    std::ifstream tsv(test::testdata("bmp/reference/bmpsuite/bmpsuite-expected.tsv"));
    for (std::string line; std::getline(tsv, line);) {
        if (line.empty() || line[0] == '#' || line.rfind("file\t", 0) == 0) continue;
        const auto fields = split(line, '\t');
        if (fields.size() < 3) continue;
        Case c;
        c.file = "bmpsuite/" + fields[0];
        if (fields[2].rfind("none", 0) != 0)
            for (const auto& ref : split(fields[2], ',')) c.refs.push_back("reference/bmpsuite/" + ref);
        // Questionable files not recorded above must be refused: a new decode gets a line there.
        c.expect = recorded(c.file, fields[0][0] == 'g'   ? Outcome::Matches
                                    : fields[0][0] == 'b' ? Outcome::Either
                                                          : Outcome::Refused);
        cases.push_back(c);
    }
    for (const char* folder : {"images", "images/lenient", "bad"}) {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(test::testdata(std::string("bmp/image-rs/") + folder)))
            if (entry.is_regular_file() && entry.path().extension() == ".bmp") names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        for (const auto& name : names) {
            Case c;
            c.file = std::string("image-rs/") + folder + "/" + name;
            const std::string ref = "reference/image-rs/images/" + name + ".png";
            const bool hasRef = std::filesystem::exists(test::testdata("bmp/" + ref));
            if (hasRef) c.refs.push_back(ref);
            c.expect = recorded(c.file, std::string(folder) == "images" && hasRef ? Outcome::Matches : Outcome::Either);
            cases.push_back(c);
        }
    }
    return cases;
}

// A reference rendering as 8-bit RGBA. 16-bit samples are narrowed with plain rounding: the
// simplified libpng reader takes them for linear light and gamma-encodes them on the way to
// 8 bits, which is not what these files mean.
test::RgbaImage readReference(const std::filesystem::path& path) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return {};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    test::RgbaImage image;
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(file);
        return {};
    }
    png_init_io(png, file);
    png_read_info(png, info);
    png_set_scale_16(png);
    png_set_expand(png);
    png_set_gray_to_rgb(png);
    png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
    png_read_update_info(png, info);
    image.width = int(png_get_image_width(png, info));
    image.height = int(png_get_image_height(png, info));
    image.pixels.resize(std::size_t(image.width) * image.height * 4);
    std::vector<png_bytep> rows(std::size_t(image.height));
    for (int y = 0; y < image.height; ++y) rows[std::size_t(y)] = &image.pixels[std::size_t(y) * image.width * 4];
    png_read_image(png, rows.data());
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(file);
    return image;
}

// The picture drawn upright at its own size into a top-down 32-bit section.
std::optional<test::RgbaImage> decode(const std::vector<std::uint8_t>& bytes) {
    const platform::Picture picture = platform::OleLoadPicture(bytes);
    if (!picture) return std::nullopt;
    const int w = int(std::lround(picture->Width() * 96.0 / 2540)), h = int(std::lround(picture->Height() * 96.0 / 2540));
    EXPECT_EQ(picture->Type(), platform::PICTYPE_BITMAP);
    BITMAPINFO info{};
    info.bmiHeader.biWidth = w;
    info.bmiHeader.biHeight = -h;
    info.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    const HBITMAP section = CreateDIBSection(0, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (!section) {
        ADD_FAILURE() << "no section for " << w << "x" << h;
        return std::nullopt;
    }
    const HDC dc = CreateCompatibleDC(0);
    const HGDIOBJ previous = SelectObject(dc, section);
    std::memset(bits, 0xEE, std::size_t(w) * h * 4);  // a bitmap writes every pixel: no 0xEE alpha may survive
    EXPECT_TRUE(picture->Render(dc, 0, 0, w, h, 0, picture->Height(), picture->Width(), -picture->Height()));
    test::RgbaImage out;
    out.width = w;
    out.height = h;
    out.pixels.resize(std::size_t(w) * h * 4);
    const auto* p = static_cast<const std::uint8_t*>(bits);
    for (std::size_t i = 0; i < std::size_t(w) * h; ++i) {
        out.pixels[i * 4] = p[i * 4 + 2];
        out.pixels[i * 4 + 1] = p[i * 4 + 1];
        out.pixels[i * 4 + 2] = p[i * 4];
        out.pixels[i * 4 + 3] = p[i * 4 + 3];
    }
    SelectObject(dc, previous);
    DeleteDC(dc);
    DeleteObject(section);
    return out;
}

// Empty when equal; else where they first differ. Pixels the reference leaves fully transparent
// are not compared, and only colour is: the picture path drops alpha on purpose (whoever
// loads the picture makes it opaque), so only the colour channels can be held to a reference.
std::string difference(const test::RgbaImage& got, const test::RgbaImage& ref, bool swapRedGreen, int tolerance) {
    if (got.width != ref.width || got.height != ref.height)
        return "size " + std::to_string(got.width) + "x" + std::to_string(got.height) + " vs " +
               std::to_string(ref.width) + "x" + std::to_string(ref.height);
    for (int y = 0; y < ref.height; ++y)
        for (int x = 0; x < ref.width; ++x) {
            const std::uint8_t* g = got.at(x, y);
            const std::uint8_t* r = ref.at(x, y);
            if (g[3] != 0) return "alpha " + std::to_string(g[3]) + " at " + std::to_string(x) + "," + std::to_string(y);
            if (r[3] == 0) continue;
            const int red = swapRedGreen ? r[1] : r[0], green = swapRedGreen ? r[0] : r[1];
            if (std::abs(g[0] - red) > tolerance || std::abs(g[1] - green) > tolerance ||
                std::abs(g[2] - r[2]) > tolerance) {
                std::ostringstream s;
                s << "pixel " << x << "," << y << ": " << int(g[0]) << "," << int(g[1]) << "," << int(g[2]) << " vs "
                  << red << "," << green << "," << int(r[2]);
                return s.str();
            }
        }
    return {};
}

using BmpConformanceTest = test::LeakCheckedTest;

TEST_F(BmpConformanceTest, EveryFileDecodesAsRecorded) {
    const auto cases = allCases();
    ASSERT_EQ(std::count_if(cases.begin(), cases.end(), [](const Case& c) { return c.file[0] == 'b'; }), 91)
        << "the suite's list is incomplete";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const auto bytes = test::readFile(test::testdata("bmp/" + c.file));
        ASSERT_FALSE(bytes.empty());
        const auto got = decode(bytes);
        switch (c.expect.outcome) {
            case Outcome::Refused:
                EXPECT_FALSE(got) << "decodes now";
                break;
            case Outcome::Either:
                break;
            case Outcome::Matches:
            case Outcome::ProfileIgnored: {
                ASSERT_TRUE(got) << "refused";
                for (const auto& p : c.expect.probes) {
                    const std::uint8_t* px = got->at(p.x, p.y);
                    EXPECT_EQ(std::uint32_t(px[0] << 16 | px[1] << 8 | px[2]), p.rgb) << p.x << "," << p.y;
                }
                if (c.refs.empty()) {
                    EXPECT_FALSE(c.expect.probes.empty()) << "nothing to compare with";
                    break;
                }
                std::string why;
                bool matched = false;
                for (const auto& ref : c.refs) {
                    const auto image = readReference(test::testdata("bmp/" + ref));
                    ASSERT_GT(image.width, 0) << ref;
                    const std::string d =
                        difference(*got, image, c.expect.outcome == Outcome::ProfileIgnored, c.expect.tolerance);
                    matched = matched || d.empty();
                    why += ref + ": " + d + "; ";
                }
                EXPECT_TRUE(matched) << why;
                break;
            }
        }
    }
}

// Through the container as the viewer loads: every good file and every image-rs file with a
// reference. Uncompressed 32-bit files keep their alpha (premultiplied here); everything else
// arrives opaque. Bad files give a picture or a clean false.
TEST_F(BmpConformanceTest, ContainerLoadsMatchPremultipliedReferences) {
    for (const auto& c : allCases()) {
        SCOPED_TRACE(c.file);
        c32bppDIB dib;
        const bool loaded = dib.LoadPicture_File(test::testdata("bmp/" + c.file).string(), 256, 256, false, 32);
        EXPECT_EQ(loaded, dib.Handle() != 0);
        const bool good = c.file.rfind("bmpsuite/g/", 0) == 0 || c.file.rfind("image-rs/images/", 0) == 0;
        if (!good || c.refs.empty() || c.expect.outcome != Outcome::Matches) continue;
        ASSERT_TRUE(loaded);
        std::string why;
        bool matched = false;
        for (const auto& ref : c.refs) {
            const auto image = readReference(test::testdata("bmp/" + ref));
            if (image.width != dib.Width() || image.height != dib.Height()) {
                why += ref + ": size; ";
                continue;
            }
            std::string d;
            for (int y = 0; y < image.height && d.empty(); ++y)
                for (int x = 0; x < image.width && d.empty(); ++x) {
                    const std::uint8_t* r = image.at(x, y);
                    const std::uint8_t* g = dib.BitsPointer() + (std::size_t(dib.Height() - 1 - y) * dib.Width() + x) * 4;
                    const unsigned a = dib.Alpha() ? r[3] : 255;
                    const unsigned want[4] = {r[2] * a / 255, r[1] * a / 255, r[0] * a / 255, a};
                    for (int k = 0; k < 4; ++k)
                        if (std::abs(int(g[k]) - int(want[k])) > c.expect.tolerance)
                            d = "pixel " + std::to_string(x) + "," + std::to_string(y) + " byte " + std::to_string(k) +
                                ": " + std::to_string(g[k]) + " vs " + std::to_string(want[k]);
                }
            matched = matched || d.empty();
            why += ref + ": " + d + "; ";
        }
        EXPECT_TRUE(matched) << why;
    }
}

}  // namespace
}  // namespace tessary
