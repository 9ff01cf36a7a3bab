// Decoding inside the imaging library: PNG through libpng, TIFF, WebP, AVIF and SVG through the
// pixbuf loaders. References are straight RGBA PNGs read through libpng's low-level API (16-bit
// samples cut to their high byte, no gamma), premultiplied with the core decoders' rule,
// c * a / 255 with the fraction dropped.
//
// The loaders print GLib warnings on some damaged inputs (the TIFF loader relays libtiff's
// complaints, e.g. "TIFFReadDirectory: ..."); nothing here installs a log handler, as that would
// be process-wide.
#include <gtest/gtest.h>
#include <png.h>
#include <tiffio.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "module/decode.h"
#include "module/errors.h"
#include "support/test_support.h"

namespace tessary::test {
namespace {

using module::DecodedImage;
using module::OpenImage;
using module::Pixels;

// Premultiplied BGRA, top row first.
struct Decoded {
    int width = 0, height = 0;
    std::vector<std::uint8_t> bgra;
};

// Opens and decodes; nothing with LastError() telling why when either step fails.
std::optional<Decoded> decode(std::vector<std::uint8_t> bytes, bool bottomUp = false) {
    // Clears any earlier reason first, so that after a nullopt the caller's LastError() shows only
    // what this open or decode set.
    module::ClearError();
    auto image = OpenImage(std::move(bytes));
    if (!image) return std::nullopt;
    Decoded d{image->width(), image->height(), {}};
    EXPECT_GT(d.width, 0);
    EXPECT_GT(d.height, 0);
    // Byte width of one tightly packed BGRA row. It is signed so that it can be negated for a
    // bottom-up target.
    const std::ptrdiff_t stride = std::ptrdiff_t(d.width) * 4;
    // Filled with a non-zero byte rather than zeros, so any byte DecodeInto leaves unwritten shows
    // up in the comparison instead of passing as transparent black.
    std::vector<std::uint8_t> buffer(std::size_t(d.width) * std::size_t(d.height) * 4, 0xCD);
    // Bottom-up as the container holds it: row 0 is the last in memory.
    Pixels target{bottomUp ? buffer.data() + (d.height - 1) * stride : buffer.data(), bottomUp ? -stride : stride,
                  d.width, d.height};
    // On failure the partly filled buffer is dropped, and the reason is left in LastError().
    if (!image->DecodeInto(target)) return std::nullopt;
    // Rows are copied through target.row(y), so d.bgra is top row first whichever way the target
    // runs. For example, with height 3 bottom-up, row 0 starts at buffer + 2 * stride.
    for (int y = 0; y < d.height; ++y)
        d.bgra.insert(d.bgra.end(), target.row(y), target.row(y) + stride);
    return d;
}

// Truncating premultiplication. Alpha 255 keeps c, and alpha 0 gives 0. For example, c = 153 and a
// = 124 gives 18972 / 255 = 74.4, which is 74.
std::uint8_t premultiply(unsigned c, unsigned a) { return std::uint8_t(c * a / 255); }

// Straight RGBA from a PNG, 8 bits a sample.
std::optional<Decoded> readReference(const std::filesystem::path& path) {
    const auto bytes = readFile(path);
    png_image image;
    std::memset(&image, 0, sizeof image);
    // Feeds libpng from the byte vector. Reading starts at offset 8 because png_set_sig_bytes
    // below tells libpng the 8 signature bytes were already consumed.
    struct Reader {
        const std::vector<std::uint8_t>* bytes;
        std::size_t at = 8;
    } reader{&bytes};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    std::vector<std::uint8_t> rgba;
    std::vector<png_bytep> rows;
    // libpng longjmps back here on any error, including the read callback's png_error. rgba and
    // rows are declared before this point so they live in the frame it returns to. A file shorter
    // than a signature fails the same way.
    if (bytes.size() < 8 || setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return std::nullopt;
    }
    // Refuses a read past the end with png_error, which jumps to the setjmp above. Because at
    // never exceeds size, the subtraction cannot wrap.
    png_set_read_fn(png, &reader, [](png_structp p, png_bytep out, png_size_t n) {
        auto* r = static_cast<Reader*>(png_get_io_ptr(p));
        if (n > r->bytes->size() - r->at) png_error(p, "short");
        std::memcpy(out, r->bytes->data() + r->at, n);
        r->at += n;
    });
    png_set_sig_bytes(png, 8);
    png_read_info(png, info);
    // These transforms bring every pixel to 8-bit RGBA. Palette, low-depth grey and tRNS are
    // expanded. 16-bit samples keep their high byte. Grey is copied to R, G and B. An opaque alpha
    // is appended where none exists. Interlace passes are merged by png_read_image. No gamma
    // transform is set, so samples stay as stored.
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_gray_to_rgb(png);
    png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
    png_set_interlace_handling(png);
    // Must follow the transform calls so that the width and row size read next reflect them.
    png_read_update_info(png, info);
    Decoded d{int(png_get_image_width(png, info)), int(png_get_image_height(png, info)), {}};
    rgba.resize(std::size_t(d.width) * d.height * 4);
    // One row pointer per row into a single contiguous buffer, 4 bytes a pixel.
    for (int y = 0; y < d.height; ++y) rows.push_back(&rgba[std::size_t(y) * d.width * 4]);
    png_read_image(png, rows.data());
    png_destroy_read_struct(&png, &info, nullptr);
    // Reorders RGBA to BGRA and premultiplies with the core's rule. For example, (200, 100, 50,
    // 128) becomes B 25, G 50, R 100, A 128.
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
        const unsigned a = rgba[i + 3];
        d.bgra.insert(d.bgra.end(),
                      {premultiply(rgba[i + 2], a), premultiply(rgba[i + 1], a), premultiply(rgba[i], a),
                       std::uint8_t(a)});
    }
    return d;
}

// Largest absolute difference over all bytes, alpha included, and the mean of those differences.
struct Difference {
    int max = 0;
    double meanAbs = 0;
};

// Walks a's bytes only. Callers assert equal width and height first, so b has as many.
Difference compare(const Decoded& a, const Decoded& b) {
    Difference d;
    double sum = 0;
    for (std::size_t i = 0; i < a.bgra.size(); ++i) {
        const int diff = std::abs(int(a.bgra[i]) - int(b.bgra[i]));
        d.max = std::max(d.max, diff);
        sum += diff;
    }
    // An empty picture counts as a mean difference of 0 rather than dividing by zero.
    d.meanAbs = a.bgra.empty() ? 0 : sum / double(a.bgra.size());
    return d;
}

// Colour never exceeds alpha in premultiplied pixels.
bool soundlyPremultiplied(const Decoded& d) {
    // Checks B, G and R of each pixel against the A of the same pixel. A pixel with alpha 0 passes
    // only when all its colours are 0.
    for (std::size_t i = 0; i < d.bgra.size(); i += 4)
        if (d.bgra[i] > d.bgra[i + 3] || d.bgra[i + 1] > d.bgra[i + 3] || d.bgra[i + 2] > d.bgra[i + 3]) return false;
    return true;
}

// Returns the mean per channel in BGRA order: index 0 is blue and 3 is alpha.
std::array<double, 4> meanColour(const Decoded& d) {
    std::array<double, 4> sum{};
    for (std::size_t i = 0; i < d.bgra.size(); ++i) sum[i % 4] += d.bgra[i];
    for (auto& s : sum) s /= double(d.width) * d.height;
    return sum;
}

// Directories relative to testdata(). The reference directories hold one PNG per picture, named
// after it with ".png" added.
const std::string kTiff = "bridge/image-rs/images/tiff/testsuite/";
const std::string kTiffRef = "bridge/image-rs/reference/tiff/testsuite/";
const std::string kWebp = "bridge/image-rs/images/webp/";
const std::string kWebpRef = "bridge/image-rs/reference/webp/";
const std::string kAvif = "bridge/avif-sample-images/";

// A meanDifference of 0 turns the mean check off, and only maxDifference is enforced.
struct ReferenceCase {
    std::string file;
    std::string reference;
    int maxDifference;     // per channel, premultiplied
    double meanDifference;  // mean absolute difference per channel, for lossy encodes of an original
};

// Each reference is read as straight RGBA, premultiplied, and compared byte by byte with the
// decoder's output once the sizes agree.
TEST(BridgeDecode, PicturesMatchTheirReferences) {
    const ReferenceCase cases[] = {
        {kTiff + "fax4.tiff", kTiffRef + "fax4.tiff.png", 0, 0},
        // hpredict*.tiff are left to TiffSetMatchesLibtiffsOwnReading: their alpha is associated,
        // which their references take for straight.
        {kTiff + "l1.tiff", kTiffRef + "l1.tiff.png", 0, 0},
        // The same picture with XMP metadata.
        {kTiff + "l1_xmp.tiff", kTiffRef + "l1.tiff.png", 0, 0},
        {kTiff + "mandrill.tiff", kTiffRef + "mandrill.tiff.png", 0, 0},
        {kTiff + "planar.tiff", kTiffRef + "planar.tiff.png", 0, 0},
        // 16 bits to 8: the loader keeps the high byte, the reference rounds; within 1.
        {kTiff + "rgb-3c-16b.tiff", kTiffRef + "rgb-3c-16b.tiff.png", 1, 0},
        {kWebp + "lossless_images/2-color.webp", kWebpRef + "lossless_images/2-color.webp.png", 0, 0},
        {kWebp + "lossless_images/multi-color.webp", kWebpRef + "lossless_images/multi-color.webp.png", 0, 0},
        {kWebp + "lossless_images/simple.webp", kWebpRef + "lossless_images/simple.webp.png", 0, 0},
        {kWebp + "lossless_images/simple_xmp.webp", kWebpRef + "lossless_images/simple.webp.png", 0, 0},
        // Lossy: the references come from another decoder's YUV conversion.
        {kWebp + "lossy_images/simple-gray.webp", kWebpRef + "lossy_images/simple-gray.webp.png", 2, 0},
        {kWebp + "lossy_images/simple-rgb.webp", kWebpRef + "lossy_images/simple-rgb.webp.png", 2, 0},
        {kWebp + "extended_images/lossy_alpha.webp", kWebpRef + "extended_images/lossy_alpha.webp.png", 2, 0},
        {kWebp + "extended_images/advertises_rgba_but_frames_are_rgb.webp",
         kWebpRef + "extended_images/advertises_rgba_but_frames_are_rgb.webp.png", 2, 0},
        // First frame; colours under alpha 0 differ in straight form only.
        {kWebp + "extended_images/anim.webp", kWebpRef + "extended_images/anim.webp.png", 1, 0},
        // Lossy encodes of kimono.png (differences up to ~90 at edges, ~2.4 on average); each
        // variant stores the picture turned, mirrored or cropped and marks the inverse, so every
        // upright result is the original. A wrong turn or mirror differs by ~40 on average.
        {kAvif + "kimono.avif", kAvif + "kimono.png", 255, 4},
        {kAvif + "kimono.rotate90.avif", kAvif + "kimono.png", 255, 4},
        {kAvif + "kimono.rotate270.avif", kAvif + "kimono.png", 255, 4},
        {kAvif + "kimono.mirror-horizontal.avif", kAvif + "kimono.png", 255, 4},
        {kAvif + "kimono.mirror-vertical.avif", kAvif + "kimono.png", 255, 4},
        {kAvif + "kimono.mirror-vertical.rotate270.avif", kAvif + "kimono.png", 255, 4},
        {kAvif + "kimono.crop.avif", kAvif + "kimono.crop.png", 255, 5},
    };
    for (const auto& c : cases) {
        // Names the file in any failure message from this iteration.
        SCOPED_TRACE(c.file);
        // An ASSERT here ends the whole test at the first failing case, not just this iteration.
        const auto expected = readReference(testdata(c.reference));
        ASSERT_TRUE(expected) << "reference unreadable";
        const auto got = decode(readFile(testdata(c.file)));
        ASSERT_TRUE(got) << module::LastError();
        ASSERT_EQ(got->width, expected->width);
        ASSERT_EQ(got->height, expected->height);
        const Difference d = compare(*got, *expected);
        EXPECT_LE(d.max, c.maxDifference);
        // Cases with meanDifference 0 rely on the max alone. For the AVIF cases the max of 255
        // checks nothing, so the mean carries the test.
        if (c.meanDifference > 0) {
            EXPECT_LE(d.meanAbs, c.meanDifference);
        }
    }
}

// Pictures without a reference: they decode to a plausible picture.
TEST(BridgeDecode, PicturesWithoutReferenceDecodePlausibly) {
    // The 8-bit 4:2:0 fox is the baseline. The other encodes of the same picture must land within
    // 2 of its per-channel means.
    const auto fox = decode(readFile(testdata(kAvif + "fox.profile0.8bpc.yuv420.avif")));
    ASSERT_TRUE(fox) << module::LastError();
    EXPECT_EQ(fox->width, 1204);
    EXPECT_EQ(fox->height, 800);
    const auto foxMean = meanColour(*fox);
    for (const char* other : {"fox.profile0.10bpc.yuv420.avif", "fox.profile1.8bpc.yuv444.avif"}) {
        SCOPED_TRACE(other);
        const auto d = decode(readFile(testdata(kAvif + other)));
        ASSERT_TRUE(d) << module::LastError();
        ASSERT_EQ(d->width, 1204);
        ASSERT_EQ(d->height, 800);
        const auto mean = meanColour(*d);
        // Alpha is compared too, index 3.
        for (int c = 0; c < 4; ++c) EXPECT_NEAR(mean[c], foxMean[c], 2.0) << "channel " << c;
    }
    {
        // The monochrome encode must give B = G = R in every pixel, and its mean grey must sit
        // within 10 of the baseline's luma.
        const auto grey = decode(readFile(testdata(kAvif + "fox.profile0.8bpc.yuv420.monochrome.avif")));
        ASSERT_TRUE(grey) << module::LastError();
        ASSERT_EQ(grey->width, 1204);
        for (std::size_t i = 0; i < grey->bgra.size(); i += 4) {
            ASSERT_EQ(grey->bgra[i], grey->bgra[i + 1]);
            ASSERT_EQ(grey->bgra[i], grey->bgra[i + 2]);
        }
        // BT.601 luma weights applied to the baseline's B, G and R means, in that index order.
        const double luma = 0.114 * foxMean[0] + 0.587 * foxMean[1] + 0.299 * foxMean[2];
        EXPECT_NEAR(meanColour(*grey)[0], luma, 10.0);
    }
    // Both alpha encodings must give valid premultiplied pixels and a mean alpha between 50 and
    // 220, so the picture is neither fully transparent nor fully opaque.
    for (const char* alpha : {"plum-blossom-large.profile0.8bpc.yuv420.alpha-full.avif",
                              "plum-blossom-large.profile0.8bpc.yuv420.alpha-limited.avif"}) {
        SCOPED_TRACE(alpha);
        const auto d = decode(readFile(testdata(kAvif + alpha)));
        ASSERT_TRUE(d) << module::LastError();
        EXPECT_EQ(d->width, 2048);
        EXPECT_TRUE(soundlyPremultiplied(*d));
        const auto mean = meanColour(*d);
        EXPECT_GT(mean[3], 50.0);
        EXPECT_LT(mean[3], 220.0);
    }
    // These must come out opaque: a mean alpha of exactly 255 requires every pixel at 255. They
    // must also not be near black, with the sum of the colour means above 30.
    for (const char* tiff : {"cmyk_u8_edge_case.tif", "ycbcr_jpeg_8bit.tif", "ycbcr_lzw_bt709.tif"}) {
        SCOPED_TRACE(tiff);
        const auto d = decode(readFile(testdata(kTiff + tiff)));
        ASSERT_TRUE(d) << module::LastError();
        const auto mean = meanColour(*d);
        EXPECT_EQ(mean[3], 255.0);
        EXPECT_GT(mean[0] + mean[1] + mean[2], 30.0);
    }
}

// libtiff's own RGBA reading of a TIFF file, as premultiplied BGRA: its colours are associated
// already; nothing when libtiff refuses the file.
std::optional<Decoded> libtiffReference(const std::filesystem::path& path) {
    // Null handlers silence libtiff's messages for the whole process, not just this call.
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    if (!tif) return std::nullopt;
    std::uint32_t w = 0, h = 0;
    // Width and height stay 0 when a tag is missing, and the read below is then skipped.
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    std::vector<std::uint32_t> raster(std::size_t(w) * h);
    // ORIENTATION_TOPLEFT gives rows top first, as decode() returns them. The final 1 makes
    // libtiff stop at the first error, so a partly damaged file counts as refused.
    const bool read = w && h && TIFFReadRGBAImageOriented(tif, w, h, raster.data(), ORIENTATION_TOPLEFT, 1);
    TIFFClose(tif);
    if (!read) return std::nullopt;
    Decoded d{int(w), int(h), {}};
    // Each packed raster word is unpacked with libtiff's accessors into B, G, R, A bytes.
    for (const std::uint32_t p : raster)
        d.bgra.insert(d.bgra.end(), {std::uint8_t(TIFFGetB(p)), std::uint8_t(TIFFGetG(p)), std::uint8_t(TIFFGetR(p)),
                                     std::uint8_t(TIFFGetA(p))});
    return d;
}

// Goes through every file in the suite. Where libtiff refuses a file, the decoder must refuse it
// too and give a reason; otherwise the bytes must match exactly.
TEST(BridgeDecode, TiffSetMatchesLibtiffsOwnReading) {
    int compared = 0;
    // Directory order is unspecified, and nothing here depends on it.
    for (const auto& entry : std::filesystem::directory_iterator(testdata(kTiff))) {
        const auto& file = entry.path();
        SCOPED_TRACE(file.filename().string());
        const auto expected = libtiffReference(file);
        const auto got = decode(readFile(file));
        if (!expected) {
            EXPECT_FALSE(got);
            EXPECT_FALSE(module::LastError().empty());
            continue;
        }
        ASSERT_TRUE(got) << module::LastError();
        ASSERT_EQ(got->width, expected->width);
        ASSERT_EQ(got->height, expected->height);
        EXPECT_EQ(compare(*got, *expected).max, 0);
        ++compared;
    }
    // At least 10 files must actually have been compared, so a directory that is empty or almost
    // all refused fails the test.
    EXPECT_GE(compared, 10);
}

// A TIFF written through libtiff: one strip a row, or 16 x 16 tiles.
struct WrittenTiff {
    const char* what;
    std::uint16_t photometric;
    std::uint16_t bits;
    std::uint16_t samples;
    // Written as the ExtraSamples tag only when hasExtra is set. samples then already counts that
    // last sample.
    std::uint16_t extra = EXTRASAMPLE_UNSPECIFIED;  // meaning of the last sample, when there is one more
    bool hasExtra = false;
    bool tiled = false;
};

// Sample s of pixel (x, y), of `bits` bits.
std::uint32_t sampleAt(int x, int y, int s, int bits) {
    // A deterministic scramble of x, y and s, so the same arguments give the same value. It is
    // masked to the low `bits` bits. 32 is handled separately because 1u << 32 is undefined.
    const std::uint32_t v = std::uint32_t(x * 37 + y * 11 + s * 71 + (x * y) % 13) * 2654435761u >> 7;
    return bits == 32 ? v : v & ((1u << bits) - 1);
}

// Writes uncompressed, contiguous samples. It returns the path even when the open fails; the
// EXPECT has already recorded that failure.
std::filesystem::path writeTiff(const std::filesystem::path& path, const WrittenTiff& t, int width, int height,
                                const std::function<std::uint32_t(int, int, int)>& sample) {
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    EXPECT_TRUE(tif);
    if (!tif) return path;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, std::uint32_t(width));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, std::uint32_t(height));
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, t.bits);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, t.samples);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, t.photometric);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    if (t.hasExtra) TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &t.extra);
    // Subsampling 1 x 1 gives each pixel its own chroma, so a row holds three samples a pixel as
    // pack writes them. Without it, the TIFF default of 2 x 2 would expect another layout.
    if (t.photometric == PHOTOMETRIC_YCBCR) TIFFSetField(tif, TIFFTAG_YCBCRSUBSAMPLING, 1, 1);
    std::vector<std::uint16_t> map[3];
    // The palette has 2^bits entries per channel, with 16-bit values drawn from sampleAt so the
    // colours differ.
    if (t.photometric == PHOTOMETRIC_PALETTE) {
        for (int c = 0; c < 3; ++c)
            for (int i = 0; i < (1 << t.bits); ++i) map[c].push_back(std::uint16_t(sampleAt(i, c, 0, 16)));
        TIFFSetField(tif, TIFFTAG_COLORMAP, map[0].data(), map[1].data(), map[2].data());
    }
    // One row (or tile) of packed samples.
    const auto pack = [&](int x0, int y, int count) {
        // Each row or tile line starts on a byte boundary, and its size is rounded up. For
        // example, 37 pixels of one 4-bit sample is 148 bits, which gives 19 bytes. The vector
        // starts zeroed, so the bit packing below can OR into it.
        std::vector<std::uint8_t> row((std::size_t(count) * t.samples * t.bits + 7) / 8);
        std::size_t bit = 0;
        for (int x = x0; x < x0 + count; ++x)
            for (int s = 0; s < t.samples; ++s, bit += t.bits) {
                // Positions past the picture, in the padding of edge tiles, are written as 0.
                const std::uint32_t v = x < width && y < height ? sample(x, y, s) : 0;
                // 16-bit samples go in host byte order, which libtiff expects for data it writes.
                // They are always byte-aligned.
                if (t.bits == 16) {
                    const std::uint16_t v16 = std::uint16_t(v);
                    std::memcpy(&row[bit / 8], &v16, 2);
                } else {
                    // Other depths are packed most significant bit first. For example, the 4-bit
                    // value 1011 at bit offset 4 sets 0x08, 0x02 and 0x01 of byte 0.
                    for (int b = 0; b < t.bits; ++b)
                        if (v >> (t.bits - 1 - b) & 1) row[(bit + b) / 8] |= std::uint8_t(0x80 >> ((bit + b) % 8));
                }
            }
        return row;
    };
    // Tiles are 16 x 16 and cover the picture with padding. A width of 37 gives tiles at x = 0, 16
    // and 32, the last with 11 padded columns.
    if (t.tiled) {
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, 16u);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, 16u);
        for (int ty = 0; ty < height; ty += 16)
            for (int tx = 0; tx < width; tx += 16) {
                std::vector<std::uint8_t> tile;
                for (int y = ty; y < ty + 16; ++y) {
                    const auto row = pack(tx, y, 16);
                    tile.insert(tile.end(), row.begin(), row.end());
                }
                // TIFFWriteTile returns -1 on error and otherwise the number of bytes written.
                EXPECT_GE(TIFFWriteTile(tif, tile.data(), std::uint32_t(tx), std::uint32_t(ty), 0, 0), 0);
            }
    } else {
        // One row per strip, so each TIFFWriteScanline call completes a strip.
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 1u);
        for (int y = 0; y < height; ++y) {
            auto row = pack(0, y, width);
            EXPECT_EQ(TIFFWriteScanline(tif, row.data(), std::uint32_t(y), 0), 1);
        }
    }
    // Closing writes the directory. Without it the file would not be readable.
    TIFFClose(tif);
    return path;
}

// Every photometric interpretation libtiff reads, 1 to 16 bits, strips and tiles: the same
// pixels as libtiff's own reading.
TEST(BridgeDecode, WrittenTiffsMatchLibtiffsOwnReading) {
    // Explicit extra = 0 with hasExtra false means no ExtraSamples tag is written for those cases.
    const WrittenTiff cases[] = {
        {"bilevel", PHOTOMETRIC_MINISWHITE, 1, 1},
        {"grey 4 bits", PHOTOMETRIC_MINISBLACK, 4, 1},
        {"grey 16 bits", PHOTOMETRIC_MINISBLACK, 16, 1},
        {"grey with associated alpha", PHOTOMETRIC_MINISBLACK, 8, 2, EXTRASAMPLE_ASSOCALPHA, true},
        {"palette 8 bits", PHOTOMETRIC_PALETTE, 8, 1},
        {"palette 4 bits, tiled", PHOTOMETRIC_PALETTE, 4, 1, 0, false, true},
        {"RGB 8 bits", PHOTOMETRIC_RGB, 8, 3},
        {"RGB 16 bits", PHOTOMETRIC_RGB, 16, 3},
        {"RGB 8 bits, tiled", PHOTOMETRIC_RGB, 8, 3, 0, false, true},
        {"RGBA 16 bits, unassociated", PHOTOMETRIC_RGB, 16, 4, EXTRASAMPLE_UNASSALPHA, true},
        {"RGBA 8 bits, unassociated, tiled", PHOTOMETRIC_RGB, 8, 4, EXTRASAMPLE_UNASSALPHA, true, true},
        {"CMYK 8 bits", PHOTOMETRIC_SEPARATED, 8, 4},
        {"YCbCr 8 bits", PHOTOMETRIC_YCBCR, 8, 3},
        {"CIELab 8 bits", PHOTOMETRIC_CIELAB, 8, 3},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // 37 x 21 is not a multiple of 16, so tiled cases get partial tiles. Sub-byte depths also
        // get rows that do not end on a byte boundary.
        const auto path = writeTiff(dir / "picture.tif", c, 37, 21,
                                    [&](int x, int y, int s) {
                                        const std::uint32_t v = sampleAt(x, y, s, c.bits);
                                        // For associated alpha, each colour is scaled to at most
                                        // its alpha. For example, v = 200 with alpha 100 at 8 bits
                                        // gives 200 * 100 / 255 = 78.
                                        if (c.extra != EXTRASAMPLE_ASSOCALPHA || s == c.samples - 1) return v;
                                        // Associated: no colour above its alpha.
                                        const std::uint32_t max = (1u << c.bits) - 1;
                                        return v * sampleAt(x, y, c.samples - 1, c.bits) / max;
                                    });
        const auto expected = libtiffReference(path);
        ASSERT_TRUE(expected);
        // Decoded into a bottom-up target, so the negative-stride path is compared against libtiff
        // as well.
        const auto got = decode(readFile(path), true);
        ASSERT_TRUE(got) << module::LastError();
        ASSERT_EQ(got->width, 37);
        ASSERT_EQ(got->height, 21);
        EXPECT_EQ(compare(*got, *expected).max, 0);
        // Also catches output that matches libtiff but breaks the colour-not-above-alpha rule.
        EXPECT_TRUE(soundlyPremultiplied(*got));
    }
    // Grey with unassociated alpha the interface hands straight (unlike RGB): premultiplied here.
    const WrittenTiff greyAlpha{"grey with unassociated alpha", PHOTOMETRIC_MINISBLACK, 8, 2, EXTRASAMPLE_UNASSALPHA,
                                true};
    const auto greyPath =
        writeTiff(dir / "grey.tif", greyAlpha, 37, 21, [](int x, int y, int s) { return sampleAt(x, y, s, 8); });
    auto straight = libtiffReference(greyPath);
    ASSERT_TRUE(straight);
    // Premultiplies B, G and R of the reference with the core's truncating rule, leaving alpha as
    // it is.
    for (std::size_t i = 0; i < straight->bgra.size(); i += 4)
        for (int c = 0; c < 3; ++c) straight->bgra[i + c] = premultiply(straight->bgra[i + c], straight->bgra[i + 3]);
    const auto grey = decode(readFile(greyPath));
    ASSERT_TRUE(grey) << module::LastError();
    EXPECT_EQ(compare(*grey, *straight).max, 0);
    // What the RGBA interface does not convert is refused with its reason, not half read.
    const WrittenTiff cmyk16{"CMYK 16 bits", PHOTOMETRIC_SEPARATED, 16, 4};
    // 16-bit CMYK: libtiff's RGBA reading refuses it, and the decoder must refuse it too.
    const auto path = writeTiff(dir / "cmyk16.tif", cmyk16, 5, 3, [](int x, int y, int s) { return sampleAt(x, y, s, 16); });
    EXPECT_FALSE(libtiffReference(path));
    EXPECT_FALSE(decode(readFile(path)));
    // rfind(prefix, 0) == 0 checks that the reason begins with the prefix.
    EXPECT_EQ(module::LastError().rfind("unsupported TIFF: ", 0), 0u) << module::LastError();
}

// The picture the pixbuf loader showed wrong: straight colours must come back premultiplied once,
// and associated ones as stored, never premultiplied a second time.
TEST(BridgeDecode, TiffAlphaIsPremultipliedOnce) {
    // One chosen pixel in straight form. Its associated form is (74, 4, 122) with alpha 124, for
    // example 252 * 124 / 255 = 122.5, truncated to 122.
    const std::uint8_t straight[4] = {153, 10, 252, 124};
    std::uint8_t associated[4];
    for (int c = 0; c < 3; ++c) associated[c] = premultiply(straight[c], straight[3]);
    associated[3] = straight[3];
    struct Case {
        const char* what;
        std::uint16_t extra;
        const std::uint8_t* stored;
        int tolerance;  // libtiff premultiplies unassociated alpha rounding, the core dropping the fraction
    } cases[] = {{"unassociated", EXTRASAMPLE_UNASSALPHA, straight, 1},
                 {"associated", EXTRASAMPLE_ASSOCALPHA, associated, 0}};
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const WrittenTiff layout{c.what, PHOTOMETRIC_RGB, 8, 4, c.extra, true};
        // A 64 x 48 picture. Pixel (38, 2) carries the chosen values and all the others are
        // scrambled. In the associated case every colour is scaled by its alpha, so no colour
        // exceeds it.
        const auto path = writeTiff(dir / "rgba.tif", layout, 64, 48, [&](int x, int y, int s) -> std::uint32_t {
            if (x == 38 && y == 2) return c.stored[s];
            const std::uint32_t a = sampleAt(x, y, 3, 8);
            const std::uint32_t v = sampleAt(x, y, s, 8);
            return s == 3 || c.extra == EXTRASAMPLE_UNASSALPHA ? v : v * a / 255;
        });
        const auto got = decode(readFile(path));
        ASSERT_TRUE(got) << module::LastError();
        ASSERT_EQ(got->width, 64);
        // The byte index of pixel (38, 2) is (2 * 64 + 38) * 4 = 664.
        const std::uint8_t* p = &got->bgra[(2 * 64 + 38) * 4];
        EXPECT_EQ(p[3], 124);
        // p is BGRA while associated is RGB, so channel c2 sits at 2 - c2.
        for (int c2 = 0; c2 < 3; ++c2) EXPECT_NEAR(p[2 - c2], associated[c2], c.tolerance) << "channel " << c2;
        const auto expected = libtiffReference(path);
        ASSERT_TRUE(expected);
        // Beyond the chosen pixel, the whole picture must match libtiff exactly.
        EXPECT_EQ(compare(*got, *expected).max, 0);
    }
}

TEST(BridgeDecode, TiffIccProfileIsKept) {
    TempDir dir;
    const auto path = dir / "icc.tif";
    // Arbitrary bytes. The check is only that the ICC tag comes back byte for byte.
    const std::vector<std::uint8_t> profile = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    {
        TIFF* tif = TIFFOpen(path.c_str(), "w");
        ASSERT_TRUE(tif);
        const std::uint8_t grey[2] = {10, 200};
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 2u);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 1u);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
        TIFFSetField(tif, TIFFTAG_ICCPROFILE, std::uint32_t(profile.size()), profile.data());
        // A single scanline makes up the whole 2 x 1 picture.
        TIFFWriteScanline(tif, const_cast<std::uint8_t*>(grey), 0, 0);
        TIFFClose(tif);
    }
    auto image = OpenImage(readFile(path));
    ASSERT_TRUE(image) << module::LastError();
    EXPECT_EQ(image->iccProfile(), profile);
    // A file without an ICC tag must yield an empty profile.
    auto plain = OpenImage(readFile(testdata(kTiff + "l1.tiff")));
    ASSERT_TRUE(plain);
    EXPECT_TRUE(plain->iccProfile().empty());
}

TEST(BridgeDecode, UnreadableTiffsFailCleanly) {
    // Damaged on purpose: no picture, with a reason naming the format (the broken YCbCr file
    // declares a layout libtiff has no routine for), or the part libtiff reads.
    for (const char* damaged : {"ycbcr_lzw_broken.tif", "cmyk_u8_trunc_case.tif"}) {
        SCOPED_TRACE(damaged);
        const auto d = decode(readFile(testdata(kTiff + damaged)));
        const std::string reason = module::LastError();
        // Any picture that does come out must be validly premultiplied. Otherwise the reason must
        // carry one of the two TIFF prefixes.
        if (d)
            EXPECT_TRUE(soundlyPremultiplied(*d));
        else
            EXPECT_TRUE(reason.rfind("damaged TIFF: ", 0) == 0 || reason.rfind("unsupported TIFF: ", 0) == 0)
                << reason;
    }
    // 32-bit float samples: libtiff's RGBA interface converts none.
    for (const char* floats : {"rgb32f_bw.tiff", "rgb32f_color.tiff"}) {
        SCOPED_TRACE(floats);
        EXPECT_FALSE(decode(readFile(testdata(kTiff + floats))));
        EXPECT_EQ(module::LastError().rfind("unsupported TIFF: ", 0), 0u) << module::LastError();
    }
}


// Skips files whose names start with 'x', which are left to CorruptPngSuiteFilesFail. A JSON
// reference, when present, wins over reading the PNG itself.
TEST(BridgeDecode, PngSuiteMatchesItsReferences) {
    int compared = 0;
    for (const auto& entry : std::filesystem::directory_iterator(testdata("png/pngsuite"))) {
        const auto& file = entry.path();
        if (file.extension() != ".png" || file.filename().string()[0] == 'x') continue;
        SCOPED_TRACE(file.filename().string());
        const auto bytes = readFile(file);
        // Byte 24 is the IHDR bit depth: an 8-byte signature, a 4-byte length, a 4-byte type, then
        // a 4-byte width and a 4-byte height, all big-endian.
        const bool sixteen = bytes[24] == 16;
        std::optional<Decoded> expected;
        const auto json = testdata("png/reference/pngsuite/" + file.stem().string() + ".json");
        if (std::filesystem::exists(json)) {
            // The JSON holds straight RGBA samples, 4 per pixel, at the file's own depth.
            const auto numbers = readJsonNumbers(json);
            const int width = int(bytes[16]) << 24 | bytes[17] << 16 | bytes[18] << 8 | bytes[19];
            const int height = int(bytes[20]) << 24 | bytes[21] << 16 | bytes[22] << 8 | bytes[23];
            ASSERT_EQ(numbers.size(), std::size_t(width) * height * 4);
            expected = Decoded{width, height, {}};
            for (std::size_t i = 0; i < numbers.size(); i += 4) {
                unsigned px[4];
                for (int c = 0; c < 4; ++c)
                    px[c] = sixteen ? numbers[i + c] >> 8 : numbers[i + c];
                expected->bgra.insert(expected->bgra.end(), {premultiply(px[2], px[3]), premultiply(px[1], px[3]),
                                                             premultiply(px[0], px[3]), std::uint8_t(px[3])});
            }
        } else {
            expected = readReference(file);
        }
        ASSERT_TRUE(expected);
        // Bottom-up targets, as the container's: rows are addressed with a negative stride.
        const auto got = decode(bytes, true);
        ASSERT_TRUE(got) << module::LastError();
        ASSERT_EQ(got->width, expected->width);
        ASSERT_EQ(got->height, expected->height);
        EXPECT_EQ(compare(*got, *expected).max, 0);
        ++compared;
    }
    // At least 160 files must have been compared, so a missing or thinned-out suite fails the
    // test.
    EXPECT_GE(compared, 160);
}

TEST(BridgeDecode, CorruptPngSuiteFilesFail) {
    for (const auto& entry : std::filesystem::directory_iterator(testdata("png/pngsuite"))) {
        const auto& file = entry.path();
        if (file.extension() != ".png" || file.filename().string()[0] != 'x') continue;
        SCOPED_TRACE(file.filename().string());
        // Every corrupt file must fail and leave a non-empty reason.
        EXPECT_FALSE(decode(readFile(file)));
        EXPECT_FALSE(module::LastError().empty());
    }
}

// The same opened image is decoded twice into separate buffers. The results must be identical, so
// one decode does not spoil the state the next one needs.
TEST(BridgeDecode, DecodingTwiceGivesThePictureTwice) {
    for (const char* name : {"png/pngsuite/basn6a08.png", "png/pngsuite/basi2c16.png"}) {
        SCOPED_TRACE(name);
        auto image = OpenImage(readFile(testdata(name)));
        ASSERT_TRUE(image);
        std::vector<std::uint8_t> first(std::size_t(image->width()) * image->height() * 4), second(first.size());
        // Top-down targets with a positive stride of 4 bytes a pixel.
        const Pixels a{first.data(), image->width() * 4, image->width(), image->height()};
        const Pixels b{second.data(), image->width() * 4, image->width(), image->height()};
        ASSERT_TRUE(image->DecodeInto(a));
        ASSERT_TRUE(image->DecodeInto(b));
        EXPECT_EQ(first, second);
    }
}

// A little-endian baseline TIFF: 8-bit RGB, uncompressed, one strip.
struct TiffSpec {
    std::uint32_t width, height;
    std::vector<std::uint8_t> rgb;
    std::uint16_t orientation = 1;
    // Replaces the StripByteCounts value, so a file can claim more pixel data than it holds.
    std::optional<std::uint32_t> claimedStripBytes;  // instead of the data's size
    bool bigEndian = false;
};

// Layout: an 8-byte header, the directory at offset 8 (a 2-byte count, 11 entries of 12 bytes, and
// a 4-byte next offset) ending at 146, six bytes of bits per sample, then pixel data at dataAt =
// 152.
std::vector<std::uint8_t> makeTiff(const TiffSpec& s) {
    std::vector<std::uint8_t> out;
    // Writes the low `bytes` bytes of v in the file's byte order.
    auto put = [&](std::uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out.push_back(std::uint8_t(v >> (8 * (s.bigEndian ? bytes - 1 - i : i))));
    };
    const std::uint32_t entries = 11, dataAt = 8 + 2 + entries * 12 + 4 + 6;
    // Byte order mark followed by 42, in that byte order.
    out.insert(out.end(), s.bigEndian ? std::initializer_list<std::uint8_t>{'M', 'M', 0, 42}
                                      : std::initializer_list<std::uint8_t>{'I', 'I', 42, 0});
    put(8, 4);
    put(entries, 2);
    const std::uint32_t strip = s.claimedStripBytes.value_or(std::uint32_t(s.rgb.size()));
    // Tags in ascending order, as TIFF requires: width and length, 8 bits per sample, compression
    // 1 (none), photometric 2 (RGB), the strip offset, orientation, 3 samples, one strip of
    // `height` rows, its byte count, and planar configuration 1.
    const std::uint32_t tags[entries][3] = {
        {256, 4, s.width}, {257, 4, s.height}, {258, 3, 0}, {259, 3, 1},       {262, 3, 2},       {273, 4, dataAt},
        {274, 3, s.orientation}, {277, 3, 3}, {278, 4, s.height}, {279, 4, strip}, {284, 3, 1}};
    for (const auto& t : tags) {
        put(t[0], 2);
        put(t[1], 2);
        // Count: 3 for BitsPerSample, 1 for all the others.
        put(t[0] == 258 ? 3 : 1, 4);
        if (t[0] == 258) {
            // Three SHORT values take 6 bytes, more than the 4-byte field holds, so they are
            // stored out of line at offset 146.
            put(8 + 2 + entries * 12 + 4, 4);  // three bits-per-sample values after the directory
        } else if (t[1] == 3) {
            put(t[2], 2);
            put(0, 2);
        } else {
            put(t[2], 4);
        }
    }
    // A next-directory offset of 0 means the file has only one directory.
    put(0, 4);
    for (int i = 0; i < 3; ++i) put(8, 2);
    out.insert(out.end(), s.rgb.begin(), s.rgb.end());
    return out;
}

// Plain: red then green gives BGRA (0, 0, 255, 255) then (0, 255, 0, 255). Orientation 6 makes the
// picture 1 x 2 with red on top, so the bytes read the same. The big-endian file must decode like
// the little-endian one.
TEST(BridgeDecode, TiffOrientationIsApplied) {
    // Two pixels side by side, red then green; orientation 6 shows the picture turned clockwise.
    const std::vector<std::uint8_t> rgb = {255, 0, 0, 0, 255, 0};
    const auto plain = decode(makeTiff({2, 1, rgb, 1, std::nullopt, false}));
    ASSERT_TRUE(plain) << module::LastError();
    EXPECT_EQ(plain->bgra, (std::vector<std::uint8_t>{0, 0, 255, 255, 0, 255, 0, 255}));
    const auto turned = decode(makeTiff({2, 1, rgb, 6, std::nullopt, false}));
    ASSERT_TRUE(turned) << module::LastError();
    ASSERT_EQ(turned->width, 1);
    ASSERT_EQ(turned->height, 2);
    EXPECT_EQ(turned->bgra, (std::vector<std::uint8_t>{0, 0, 255, 255, 0, 255, 0, 255}));
    const auto big = decode(makeTiff({2, 1, rgb, 1, std::nullopt, true}));
    ASSERT_TRUE(big) << module::LastError();
    EXPECT_EQ(big->bgra, plain->bgra);
}

// Each case must be refused by OpenImage itself, before any DecodeInto could allocate the pixels,
// and with the listed prefix.
TEST(BridgeDecode, OversizedPicturesAreRefusedBeforeAllocation) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        const char* reason;
    };
    const std::vector<std::uint8_t> pixel = {1, 2, 3};
    const std::string svg = R"(<svg xmlns="http://www.w3.org/2000/svg" width="100000" height="100000">)"
                            R"(<rect width="10" height="10" fill="red"/></svg>)";
    const Case cases[] = {
        {"TIFF of 100000 x 100000", makeTiff({100000, 100000, pixel, 1, std::nullopt, false}), "too big: 100000 x 100000"},
        {"big-endian TIFF of 100000 x 100000", makeTiff({100000, 100000, pixel, 1, std::nullopt, true}),
         "too big: 100000 x 100000"},
        // Just under the limit (23170^2 x 4 < 2^31), its one strip claiming the whole picture.
        {"TIFF of 23170 x 23170 with 3 bytes of data", makeTiff({23170, 23170, pixel, 1, 23170u * 23170u * 3, false}),
         "damaged TIFF: pixel data run past the end of the file"},
        {"SVG of 100000 x 100000", std::vector<std::uint8_t>(svg.begin(), svg.end()), "too big: 100000 x 100000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(OpenImage(c.bytes));
        EXPECT_EQ(module::LastError().rfind(c.reason, 0), 0u) << module::LastError();
        // Clears the reason so the next case's prefix check reads only what its own OpenImage set.
        module::ClearError();
    }
}

// An 8 x 8 RGB PNG of one colour, made with libpng's simplified API. The first call with a null
// buffer only reports the size needed, and the second writes into a buffer of that size.
std::vector<std::uint8_t> solidPng(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = 8;
    image.height = 8;
    image.format = PNG_FORMAT_RGB;
    std::vector<std::uint8_t> pixels(8 * 8 * 3);
    for (std::size_t i = 0; i < pixels.size(); i += 3) pixels[i] = r, pixels[i + 1] = g, pixels[i + 2] = b;
    png_alloc_size_t size = 0;
    // A row stride of 0 lets libpng derive it from the width and format.
    EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr));
    std::vector<std::uint8_t> out(size);
    EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr));
    return out;
}

// Standard base64 with '=' padding, 4 characters per 3 bytes. A final group of one byte gives two
// digits followed by "==".
std::string base64(const std::vector<std::uint8_t>& bytes) {
    static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::uint32_t n = std::uint32_t(bytes[i]) << 16 | (i + 1 < bytes.size() ? bytes[i + 1] << 8 : 0) |
                                (i + 2 < bytes.size() ? bytes[i + 2] : 0);
        out += digits[n >> 18 & 63];
        out += digits[n >> 12 & 63];
        out += i + 1 < bytes.size() ? digits[n >> 6 & 63] : '=';
        out += i + 2 < bytes.size() ? digits[n & 63] : '=';
    }
    return out;
}

TEST(BridgeDecode, SvgNeverLoadsOtherFiles) {
    TempDir dir;
    writeFile(dir / "red.png", solidPng(255, 0, 0));
    // An absolute file URL to the same red picture, to cover that form of reference too.
    const std::string absolute = "file://" + (dir / "red.png").string();
    // A blue square, and over it a red picture referred to in each way; only an embedded one may show.
    auto svgWith = [](const std::string& href) {
        const std::string text = R"(<svg xmlns="http://www.w3.org/2000/svg" )"
                                 R"(xmlns:xlink="http://www.w3.org/1999/xlink" width="8" height="8">)"
                                 R"(<rect width="8" height="8" fill="#0000ff"/>)"
                                 R"(<image x="0" y="0" width="8" height="8" href=")" +
                                 href + R"(" xlink:href=")" + href + R"("/></svg>)";
        return std::vector<std::uint8_t>(text.begin(), text.end());
    };
    // The data-URI form must draw. Red in the first pixel proves that an image which did load
    // would show in the pixels.
    const auto embedded = decode(svgWith("data:image/png;base64," + base64(solidPng(255, 0, 0))));
    ASSERT_TRUE(embedded) << module::LastError();
    EXPECT_EQ(embedded->bgra[2], 255) << "an embedded picture draws, so the test could see a loaded one";
    for (const std::string& href : {std::string("red.png"), absolute, std::string("file:///etc/passwd"),
                                   std::string("http://127.0.0.1:9/red.png")}) {
        SCOPED_TRACE(href);
        const auto bytes = svgWith(href);
        // Puts the SVG beside red.png, so a relative reference has a file to reach if the decoder
        // ever resolved one against it.
        writeFile(dir / "picture.svg", bytes);
        const auto d = decode(bytes);
        ASSERT_TRUE(d) << module::LastError();
        ASSERT_EQ(d->width, 8);
        // Every pixel must stay the blue square, B 255 and R 0. Any loaded red would break this.
        for (std::size_t i = 0; i < d->bgra.size(); i += 4) {
            ASSERT_EQ(d->bgra[i], 255) << "pixel " << i / 4;
            ASSERT_EQ(d->bgra[i + 2], 0) << "pixel " << i / 4;
        }
    }
}

// Cut and bit-flipped files: each gives a sound picture or a failure with a reason.
TEST(BridgeDecode, DamagedFilesFailOrDecodeSoundly) {
    // A half-transparent circle, so damaged variants exercise partial alpha as well.
    const std::string svgText = R"(<svg xmlns="http://www.w3.org/2000/svg" width="40" height="30">)"
                                R"(<circle cx="20" cy="15" r="12" fill="green" fill-opacity="0.5"/></svg>)";
    struct Sample {
        const char* what;
        std::vector<std::uint8_t> bytes;
        std::size_t cuts;  // evenly spaced cuts; every cut when at least the file's size
    };
    const Sample samples[] = {
        {"TIFF", readFile(testdata(kTiff + "hpredict.tiff")), SIZE_MAX},
        {"WebP", readFile(testdata(kWebp + "extended_images/lossy_alpha.webp")), SIZE_MAX},
        {"AVIF", readFile(testdata(kAvif + "plum-blossom-large.profile0.8bpc.yuv420.alpha-full.avif")), 24},
        {"SVG", std::vector<std::uint8_t>(svgText.begin(), svgText.end()), SIZE_MAX},
        {"PNG", readFile(testdata("png/pngsuite/basi6a08.png")), SIZE_MAX},
    };
    auto check = [](std::vector<std::uint8_t> bytes) {
        const auto d = decode(std::move(bytes));
        if (d)
            EXPECT_TRUE(soundlyPremultiplied(*d));
        else
            EXPECT_FALSE(module::LastError().empty());
    };
    for (const auto& s : samples) {
        SCOPED_TRACE(s.what);
        const std::size_t size = s.bytes.size();
        // The step is 1, cutting at every byte, when cuts is at least the size. Otherwise it is
        // size / cuts. For example, a 240000-byte file with 24 cuts gets a step of 10000.
        const std::size_t step = s.cuts >= size ? 1 : size / s.cuts;
        // Cuts run from 1 to size - 1. Empty input is covered by UnknownBytesAreNotAPicture, and
        // the full file is the intact picture.
        for (std::size_t cut = 1; cut < size; cut += step) {
            SCOPED_TRACE("cut at " + std::to_string(cut));
            check(std::vector<std::uint8_t>(s.bytes.begin(), s.bytes.begin() + std::ptrdiff_t(cut)));
        }
        // A fixed seed makes the flips the same on every run, so a failure can be reproduced.
        std::uint32_t seed = 1;
        for (int flip = 0; flip < 48; ++flip) {
            seed = seed * 1103515245u + 12345u;
            // Headers matter most: half the flips fall into the first 64 bytes.
            const std::size_t at = (flip % 2 ? (seed >> 8) % size : (seed >> 8) % std::min<std::size_t>(64, size));
            auto bytes = s.bytes;
            // Flips a single bit, chosen by bits 4 to 6 of the seed, in a copy of the file.
            bytes[at] ^= std::uint8_t(1u << (seed >> 4 & 7));
            SCOPED_TRACE("bit flip at " + std::to_string(at));
            check(std::move(bytes));
        }
    }
}

// Empty input must fail with some reason, and 100 bytes of 'x' with exactly "unknown format".
TEST(BridgeDecode, UnknownBytesAreNotAPicture) {
    EXPECT_FALSE(OpenImage({}));
    EXPECT_FALSE(module::LastError().empty());
    // Clears the reason so the exact-match check below sees only the second call's reason.
    module::ClearError();
    EXPECT_FALSE(OpenImage(std::vector<std::uint8_t>(100, 'x')));
    EXPECT_EQ(module::LastError(), "unknown format");
}

}  // namespace
}  // namespace tessary::test
