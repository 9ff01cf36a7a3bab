// What the module reports of a picture's colours (WebP ICCP, AVIF/HEIF colr), and JPEG XL
// through libjxl. The colour fixtures are the sample files with a chunk or box put in; the JPEG
// XL ones are encoded here with libjxl's encoder.
#include <gtest/gtest.h>
#include <jxl/encode.h>
#include <jxl/encode_cxx.h>

#include <cstring>
#include <optional>
#include <string>

#include "module/decode.h"
#include "module/decode_formats.h"
#include "module/errors.h"
#include "support/test_support.h"

namespace tessary::test {
namespace {

using module::CicpCodes;
using module::OpenImage;
using module::Pixels;

using Bytes = std::vector<std::uint8_t>;

// Writes v into four bytes that must already exist at `at`, least significant first, as RIFF sizes
// are stored: 0x0A0B0C0D becomes 0D 0C 0B 0A.
void putLE32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = std::uint8_t(v >> (8 * i));
}
// The big-endian counterpart used for ISOBMFF box sizes: 0x0A0B0C0D becomes 0A 0B 0C 0D.
void putBE32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = std::uint8_t(v >> (8 * (3 - i)));
}
// Reads back what putBE32 writes, so box sizes can be adjusted in place by a read, an add and a
// write.
std::uint32_t getBE32(const Bytes& b, std::size_t at) {
    return std::uint32_t(b[at]) << 24 | std::uint32_t(b[at + 1]) << 16 | std::uint32_t(b[at + 2]) << 8 | b[at + 3];
}
// The four characters only, with no terminator, as chunk and box types are stored.
void appendTag(Bytes& b, const char* tag) { b.insert(b.end(), tag, tag + 4); }
// Grows the buffer first and then writes into the new tail, so the appending and in-place forms
// share one byte order.
void appendLE32(Bytes& b, std::uint32_t v) {
    b.resize(b.size() + 4);
    putLE32(b, b.size() - 4, v);
}
// As appendLE32, but big-endian.
void appendBE32(Bytes& b, std::uint32_t v) {
    b.resize(b.size() + 4);
    putBE32(b, b.size() - 4, v);
}

// A fake profile: the module hands the bytes on as they are (the core judges them).
const Bytes kProfile = [] {
    // 301 bytes, an odd length, so webpWithProfile has to add a pad byte after the profile; i * 7
    // wraps at 256.
    Bytes p(301);
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = std::uint8_t(i * 7);
    return p;
}();

// A simple lossy WebP made extended: VP8X (with the ICC flag), ICCP, then its VP8 chunk.
// Returns the file and the offset of the ICCP chunk's size field.
std::pair<Bytes, std::size_t> webpWithProfile() {
    const Bytes simple = readFile(testdata("bridge/image-rs/images/webp/lossy_images/simple-rgb.webp"));
    // A simple lossy file holds its VP8 chunk directly after the 12-byte RIFF header; the offsets
    // below rely on that.
    EXPECT_EQ(std::string(simple.begin() + 12, simple.begin() + 16), "VP8 ");
    // The VP8 frame header: 3 bytes of frame tag, 3 of start code, then 14-bit width and height.
    const std::size_t frame = 20;
    // Width and height sit little-endian at 6 and 8 past the frame start; the mask keeps 14 bits
    // and drops the top two.
    const unsigned w = (simple[frame + 6] | simple[frame + 7] << 8) & 0x3FFF;
    const unsigned h = (simple[frame + 8] | simple[frame + 9] << 8) & 0x3FFF;
    Bytes out;
    appendTag(out, "RIFF");
    // A placeholder for the RIFF size, patched once the whole file is known.
    appendLE32(out, 0);
    appendTag(out, "WEBP");
    appendTag(out, "VP8X");
    // The VP8X payload is ten bytes: flags, three reserved bytes, then width minus one and height
    // minus one in 24 bits each; 14-bit sizes need only two of those bytes, so the third stays 0.
    appendLE32(out, 10);
    const Bytes vp8x = {0x20, 0, 0, 0, std::uint8_t((w - 1) & 0xFF), std::uint8_t((w - 1) >> 8), 0,
                        std::uint8_t((h - 1) & 0xFF), std::uint8_t((h - 1) >> 8), 0};
    out.insert(out.end(), vp8x.begin(), vp8x.end());
    appendTag(out, "ICCP");
    // Kept and returned so the hostile-size test can overwrite the ICCP size with lies.
    const std::size_t sizeAt = out.size();
    appendLE32(out, std::uint32_t(kProfile.size()));
    out.insert(out.end(), kProfile.begin(), kProfile.end());
    // RIFF chunks are padded to an even length; the size field written above still says 301, not
    // 302.
    if (kProfile.size() % 2) out.push_back(0);
    // The original VP8 chunk, header included, goes in unchanged after the ICCP chunk.
    out.insert(out.end(), simple.begin() + 12, simple.end());
    // The RIFF size counts every byte after the tag and the size field, hence the 8 subtracted.
    putLE32(out, 4, std::uint32_t(out.size() - 8));
    return {out, sizeAt};
}

// kimono.avif with an nclx colr box put in its property container and given to its primary item
// (item 1, whose ipma entry lists four properties). The handler box's name gives up the same
// number of bytes, so the picture data stays where the item locations say.
struct AvifFixture {
    // The edited sample, the same length as the original because every byte added is matched by
    // one cut.
    Bytes file;
    std::size_t colrAt = 0;  // the colr box's size field
    // The ipco box's size field, for the hostile-size cases.
    std::size_t ipcoAt = 0;
};
AvifFixture avifWithNclx(CicpCodes codes) {
    Bytes b = readFile(testdata("bridge/avif-sample-images/kimono.avif"));
    // Offsets as this sample lies: meta at 32 (hdlr at 44), iprp at 202, ipco at 210 (84 bytes),
    // ipma at 294 (23 bytes, ending in item 1's entry: its association count at 312, then four).
    EXPECT_EQ(std::string(b.begin() + 48, b.begin() + 52), "hdlr");
    EXPECT_EQ(std::string(b.begin() + 214, b.begin() + 218), "ipco");
    EXPECT_EQ(std::string(b.begin() + 298, b.begin() + 302), "ipma");
    EXPECT_EQ(b[312], 4);
    Bytes colr;
    // 19 = 8 of header, 4 of colour type, three 16-bit code points and one flag byte.
    appendBE32(colr, 19);
    appendTag(colr, "colr");
    appendTag(colr, "nclx");
    for (unsigned v : {unsigned(codes.primaries), unsigned(codes.transfer), unsigned(codes.matrix)}) {
        colr.push_back(0);
        colr.push_back(std::uint8_t(v));
    }
    // The top bit of the last byte is the full-range flag.
    colr.push_back(codes.fullRange ? 0x80 : 0);
    // 20 bytes in all: the 19 of colr and the one-byte index added to item 1's associations; the
    // handler name gives up exactly this many.
    const std::size_t n = colr.size() + 1;  // and one association
    // The hdlr box starts at 44 (its type at 48, checked above).
    const std::size_t hdlrSize = getBE32(b, 44);
    // The name ends the handler box, null-terminated; cut its first n bytes.
    b.erase(b.begin() + 44 + 32, b.begin() + 44 + 32 + std::ptrdiff_t(n));
    putBE32(b, 44, std::uint32_t(hdlrSize - n));
    // Every box after the cut now lies n bytes earlier, so 202, 210 and 294 move to 182, 190 and
    // 274.
    const std::size_t iprp = 202 - n, ipco = 210 - n, ipma = 294 - n;
    // Offset 18 of ipma is item 1's association count, 312 before the shift: four becomes five.
    b[ipma + 18] = 5;
    // The new index goes after the last one, at the end of the 23-byte ipma; 5 has its top bit
    // clear.
    b.insert(b.begin() + std::ptrdiff_t(ipma + 23), 5);  // the fifth property, not essential
    // The ipma grows by the one index byte.
    putBE32(b, ipma, getBE32(b, ipma) + 1);
    // The end of ipco, where the colr is appended as its last property; this offset is also the
    // colr's size field.
    const std::size_t ipcoEnd = ipco + getBE32(b, ipco);
    b.insert(b.begin() + std::ptrdiff_t(ipcoEnd), colr.begin(), colr.end());
    putBE32(b, ipco, getBE32(b, ipco) + std::uint32_t(colr.size()));
    // The iprp holds both ipco and ipma, so it grows by all n bytes; meta's size stays right
    // because hdlr shrank by the same n.
    putBE32(b, iprp, getBE32(b, iprp) + std::uint32_t(n));
    // Fills file, colrAt and ipcoAt in that order.
    return {b, ipcoEnd, ipco};
}

// What a successful open and decode reports of the picture's colours.
struct Opened {
    Bytes icc;
    std::optional<CicpCodes> cicp;
    int width = 0;
};
// Clears the error first so that a LastError after a failure belongs to this call. Decodes
// top-down into a tight buffer, width times 4 per row, and reads the profile and code points only
// after DecodeInto succeeds; either failure gives nullopt.
std::optional<Opened> openAndDecode(Bytes bytes) {
    module::ClearError();
    auto image = OpenImage(std::move(bytes));
    if (!image) return std::nullopt;
    std::vector<std::uint8_t> buffer(std::size_t(image->width()) * std::size_t(image->height()) * 4);
    const Pixels target{buffer.data(), std::ptrdiff_t(image->width()) * 4, image->width(), image->height()};
    if (!image->DecodeInto(target)) return std::nullopt;
    return Opened{image->iccProfile(), image->cicp(), image->width()};
}

TEST(BridgeColour, WebpIccpChunkIsTheProfile) {
    // The file and the ICCP size offset; only the file is used here.
    auto [file, sizeAt] = webpWithProfile();
    const auto opened = openAndDecode(file);
    ASSERT_TRUE(opened) << module::LastError();
    // The profile comes back byte for byte, with no code points beside it.
    EXPECT_EQ(opened->icc, kProfile);
    EXPECT_FALSE(opened->cicp);

    const auto plain = openAndDecode(readFile(testdata("bridge/image-rs/images/webp/lossy_images/simple-rgb.webp")));
    ASSERT_TRUE(plain);
    EXPECT_TRUE(plain->icc.empty());

    // Without the VP8X flag the chunk is not the file's: ignored, as the format says.
    Bytes unflagged = file;
    // Offset 20 is the VP8X flags byte (12 of RIFF header and 8 of chunk header); 0 clears the ICC
    // flag, 0x20.
    unflagged[20] = 0;
    // Read with the colour reader alone, without decoding.
    EXPECT_TRUE(module::ReadWebpColour(unflagged).icc.empty());
}

TEST(BridgeColour, AvifNclxBoxIsTheCodePoints) {
    // What the picture reports is its RGB pixels': the YUV matrix and range are decoding's.
    const struct {
        // What the colr box says, matrix and range included.
        CicpCodes file;
        // What the decoded pixels report: matrix 0 and full range for any stated code points, and
        // nothing for sRGB or unspecified.
        std::optional<CicpCodes> pixels;
    } cases[] = {{{12, 13, 6, false}, CicpCodes{12, 13, 0, true}},
                 {{9, 16, 9, true}, CicpCodes{9, 16, 0, true}},
                 {{1, 13, 6, false}, std::nullopt},  // sRGB
                 {{2, 2, 2, true}, std::nullopt}};   // unspecified
    for (const auto& c : cases) {
        const auto fixture = avifWithNclx(c.file);
        // The reader itself reports the box unchanged; only the decoded picture rewrites matrix
        // and range.
        const auto stated = module::ReadIsobmffColour(fixture.file);
        ASSERT_TRUE(stated.cicp);
        EXPECT_EQ(*stated.cicp, c.file);
        const auto opened = openAndDecode(fixture.file);
        ASSERT_TRUE(opened) << module::LastError();
        EXPECT_EQ(opened->cicp, c.pixels);
        EXPECT_TRUE(opened->icc.empty());
    }
    // The samples as published say nothing of their colours.
    const auto plain = openAndDecode(readFile(testdata("bridge/avif-sample-images/kimono.avif")));
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->cicp);
}

// Hand-built HEIF box trees: ftyp, then meta { pitm, iprp { ipco, ipma } }.
Bytes isoBox(const char* type, const Bytes& body, std::optional<std::uint32_t> versionAndFlags = std::nullopt) {
    Bytes b;
    appendBE32(b, std::uint32_t(8 + (versionAndFlags ? 4 : 0) + body.size()));
    appendTag(b, type);
    if (versionAndFlags) appendBE32(b, *versionAndFlags);
    b.insert(b.end(), body.begin(), body.end());
    return b;
}
Bytes colrNclx(std::uint8_t primaries, std::uint8_t transfer) {
    // The same 19-byte layout as in avifWithNclx, with matrix 0 and the full-range bit set.
    return {0, 0, 0, 19, 'c', 'o', 'l', 'r', 'n', 'c', 'l', 'x', 0, primaries, 0, transfer, 0, 0, 0x80};
}
// `kind` is the colour type, "prof" or "rICC"; size = 12 of header and type plus the profile.
Bytes colrProfile(const char* kind = "prof") {
    Bytes b;
    appendBE32(b, std::uint32_t(12 + kProfile.size()));
    appendTag(b, "colr");
    appendTag(b, kind);
    b.insert(b.end(), kProfile.begin(), kProfile.end());
    return b;
}
// pitm of `version` naming `primary`.
Bytes pitm(std::uint32_t primary, std::uint8_t version = 0) {
    Bytes body;
    if (version == 0) body = {std::uint8_t(primary >> 8), std::uint8_t(primary)};
    else appendBE32(body, primary);
    return isoBox("pitm", body, std::uint32_t(version) << 24);
}
// ipma of `version` and `flags`: per item, its property indices (the essential bit included).
Bytes ipma(const std::vector<std::pair<std::uint32_t, std::vector<std::uint16_t>>>& items, std::uint8_t version = 0,
           std::uint8_t flags = 0) {
    Bytes body;
    appendBE32(body, std::uint32_t(items.size()));
    for (const auto& [id, indices] : items) {
        if (version == 0) body.insert(body.end(), {std::uint8_t(id >> 8), std::uint8_t(id)});
        else appendBE32(body, id);
        body.push_back(std::uint8_t(indices.size()));
        for (const std::uint16_t index : indices) {
            if (flags & 1) body.push_back(std::uint8_t(index >> 8));
            body.push_back(std::uint8_t(index));
        }
    }
    return isoBox("ipma", body, std::uint32_t(version) << 24 | flags);
}
// The trees carry no item data or locations; the tests hand them only to ReadIsobmffColour. An
// empty pitmBox or ipmaBoxes simply leaves that box out.
Bytes heif(const Bytes& pitmBox, const std::vector<Bytes>& properties, const Bytes& ipmaBoxes) {
    Bytes props;
    for (const Bytes& p : properties) props.insert(props.end(), p.begin(), p.end());
    Bytes iprp = isoBox("ipco", props);
    iprp.insert(iprp.end(), ipmaBoxes.begin(), ipmaBoxes.end());
    // The hdlr body is 20 zero bytes after its version and flags.
    Bytes meta = isoBox("hdlr", Bytes(20, 0), 0);
    meta.insert(meta.end(), pitmBox.begin(), pitmBox.end());
    const Bytes iprpBox = isoBox("iprp", iprp);
    meta.insert(meta.end(), iprpBox.begin(), iprpBox.end());
    Bytes file = isoBox("ftyp", {'h', 'e', 'i', 'c', 0, 0, 0, 0});
    const Bytes metaBox = isoBox("meta", meta, 0);
    file.insert(file.end(), metaBox.begin(), metaBox.end());
    return file;
}

TEST(BridgeColour, IsobmffColrOfThePrimaryItem) {
    // A property of another kind, so that colr is not always the only one an item names.
    const Bytes ispe = isoBox("ispe", Bytes(8, 1), 0);
    // What colrNclx(12, 13) and colrNclx(9, 16) read back as: matrix 0 and full range.
    const std::optional<CicpCodes> p3 = CicpCodes{12, 13, 0, true}, bt2020 = CicpCodes{9, 16, 0, true};
    const struct {
        const char* name;
        Bytes file;
        bool profile;
        std::optional<CicpCodes> cicp;
    } cases[] = {
        {"two colr, only the second the primary's",
         heif(pitm(1), {colrNclx(9, 16), colrNclx(12, 13), ispe}, ipma({{1, {3, 2}}, {2, {3, 0x81}}})), false, p3},
        {"the primary is the second item",
         heif(pitm(2), {colrNclx(9, 16), colrNclx(12, 13)}, ipma({{1, {2}}, {2, {1}}})), false, bt2020},
        {"a profile beats code points", heif(pitm(1), {colrNclx(12, 13), colrProfile()}, ipma({{1, {1, 2}}})), true,
         std::nullopt},
        {"a restricted profile too", heif(pitm(1), {colrProfile("rICC"), colrNclx(12, 13)}, ipma({{1, {2, 1}}})),
         true, std::nullopt},
        {"the profile is another item's", heif(pitm(1), {colrProfile(), colrNclx(12, 13)}, ipma({{2, {1}}, {1, {2}}})),
         false, p3},
        {"of two code point sets, the first named", heif(pitm(1), {colrNclx(9, 16), colrNclx(12, 13)}, ipma({{1, {2, 1}}})),
         false, p3},
        {"32-bit ids, 15-bit indices",
         heif(pitm(70000, 1), {colrNclx(9, 16), colrNclx(12, 13)}, ipma({{5, {1}}, {70000, {0x8002}}}, 1, 1)), false, p3},
        {"associations in a second ipma",
         heif(pitm(2), {colrNclx(9, 16), colrNclx(12, 13)},
              [] {
                  Bytes b = ipma({{1, {1}}});
                  const Bytes second = ipma({{2, {0x8002}}}, 0, 1);
                  b.insert(b.end(), second.begin(), second.end());
                  return b;
              }()),
         false, p3},
        {"no association for the primary", heif(pitm(1), {colrNclx(12, 13)}, ipma({{2, {1}}})), false, std::nullopt},
        {"no pitm", heif({}, {colrNclx(12, 13)}, ipma({{1, {1}}})), false, std::nullopt},
        {"no ipma", heif(pitm(1), {colrNclx(12, 13)}, {}), false, std::nullopt},
    };
    // Each case checks both the profile and the code points, so a profile must displace code
    // points completely.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto colour = module::ReadIsobmffColour(c.file);
        EXPECT_EQ(colour.icc, c.profile ? kProfile : Bytes{});
        EXPECT_EQ(colour.cicp, c.cicp);
    }
}

// Associations that point nowhere or run past their box: no description, nothing read outside.
TEST(BridgeColour, IsobmffHostileAssociations) {
    const std::vector<Bytes> props = {colrNclx(12, 13)};
    Bytes countPastBox = ipma({{2, {1}}});
    // Offset 12 is the entry count, after 8 bytes of header and 4 of version and flags.
    putBE32(countPastBox, 12, 0xFFFFFFFFu);  // entries: the box holds one, not the primary's
    Bytes listPastBox = ipma({{1, {1}}});
    // Offset 18 is item 1's association count, after the entry count (12) and the 16-bit id (16).
    listPastBox[18] = 200;  // associations of item 1: the box holds one
    Bytes manyEntries;  // 8000 entries of other items before the primary's
    {
        // Each entry is 2 + 1 + 3 bytes, so 48,000 bytes precede the primary's entry, whose index
        // 0 names no property.
        std::vector<std::pair<std::uint32_t, std::vector<std::uint16_t>>> items(8000, {7, {1, 1, 1}});
        items.push_back({1, {0}});
        manyEntries = ipma(items);
    }
    const struct {
        const char* name;
        Bytes file;
    } cases[] = {
        {"index 0", heif(pitm(1), props, ipma({{1, {0}}}))},
        {"index 0, essential", heif(pitm(1), props, ipma({{1, {0x80}}}))},
        {"index past ipco", heif(pitm(1), props, ipma({{1, {2, 0x7F}}}))},
        {"15-bit index past ipco", heif(pitm(1), props, ipma({{1, {0x7FFF}}}, 0, 1))},
        {"entry count past the box", heif(pitm(1), props, countPastBox)},
        {"association count past the box", heif(pitm(1), props, listPastBox)},
        {"many entries, the primary's naming nothing", heif(pitm(1), props, manyEntries)},
        {"pitm cut short", heif(isoBox("pitm", {0}, 0), props, ipma({{1, {1}}}))},
        {"ipma cut short", heif(pitm(1), props, isoBox("ipma", {0, 0, 0}, 0))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto colour = module::ReadIsobmffColour(c.file);
        EXPECT_TRUE(colour.icc.empty());
        EXPECT_FALSE(colour.cicp);
    }
}

// Chunk and box sizes that lie: the picture still opens (or fails cleanly), with no description.
TEST(BridgeColour, HostileSizesGiveNoDescription) {
    const auto [webp, iccpSizeAt] = webpWithProfile();
    const auto avif = avifWithNclx({12, 13, 0, true});
    struct Case {
        const char* name;
        Bytes file;
    };
    std::vector<Case> cases;
    // Each case is a copy of the valid file with one size field overwritten.
    const auto webpWith = [&](std::size_t at, std::uint32_t v) {
        Bytes b = webp;
        putLE32(b, at, v);
        return b;
    };
    const auto avifWith = [&](std::size_t at, std::uint32_t v) {
        Bytes b = avif.file;
        putBE32(b, at, v);
        return b;
    };
    cases.push_back({"ICCP of 4 GB", webpWith(iccpSizeAt, 0xFFFFFFF0u)});
    // The whole file's length: the chunk claims to run far past the end.
    cases.push_back({"ICCP one past the file", webpWith(iccpSizeAt, std::uint32_t(webp.size()))});
    cases.push_back({"RIFF of 4 GB", webpWith(4, 0xFFFFFFFFu)});
    // Cut 20 bytes into the profile: the size field still says 301.
    cases.push_back({"ICCP cut short", Bytes(webp.begin(), webp.begin() + std::ptrdiff_t(iccpSizeAt + 20))});
    cases.push_back({"colr of 4 GB", avifWith(avif.colrAt, 0xFFFFFFF0u)});
    cases.push_back({"colr of 3 bytes", avifWith(avif.colrAt, 3)});
    // 14 bytes is room for the header and colour type but not the code points and flag.
    cases.push_back({"colr too short for nclx", avifWith(avif.colrAt, 14)});
    cases.push_back({"ipco of 4 GB", avifWith(avif.ipcoAt, 0xFFFFFFFFu)});
    // In ISOBMFF a size of 1 means a 64-bit size follows the type, which here it does not.
    cases.push_back({"ipco of 64-bit size", avifWith(avif.ipcoAt, 1)});
    cases.push_back({"colr cut short", Bytes(avif.file.begin(), avif.file.begin() + std::ptrdiff_t(avif.colrAt + 10))});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both readers see every file, so each must also give nothing on the other format's bytes.
        const auto webpColour = module::ReadWebpColour(c.file);
        const auto isoColour = module::ReadIsobmffColour(c.file);
        EXPECT_TRUE(webpColour.icc.empty() && !webpColour.cicp);
        EXPECT_TRUE(isoColour.icc.empty() && !isoColour.cicp);
        // Either outcome is allowed, but an open must carry no description and a failure must
        // carry a message.
        if (const auto opened = openAndDecode(c.file)) {
            EXPECT_TRUE(opened->icc.empty());
            EXPECT_FALSE(opened->cicp);
        } else {
            EXPECT_FALSE(module::LastError().empty());
        }
    }
}

// Straight RGBA, 8 bits, encoded losslessly (or at `distance` when above 0).
Bytes encodeJxl(const Bytes& rgba, std::uint32_t w, std::uint32_t h, bool alpha, float distance = 0,
                std::optional<JxlColorEncoding> colour = std::nullopt) {
    // A handle that frees the encoder on scope exit.
    auto enc = JxlEncoderMake(nullptr);
    JxlBasicInfo info;
    JxlEncoderInitBasicInfo(&info);
    info.xsize = w;
    info.ysize = h;
    info.bits_per_sample = 8;
    info.num_color_channels = 3;
    info.num_extra_channels = alpha ? 1 : 0;
    info.alpha_bits = alpha ? 8 : 0;
    // Lossless coding keeps the original colour space; lossy may convert it.
    info.uses_original_profile = distance == 0 ? JXL_TRUE : JXL_FALSE;
    EXPECT_EQ(JxlEncoderSetBasicInfo(enc.get(), &info), JXL_ENC_SUCCESS);
    JxlColorEncoding encoding;
    // The default description is sRGB, not grey.
    JxlColorEncodingSetToSRGB(&encoding, JXL_FALSE);
    EXPECT_EQ(JxlEncoderSetColorEncoding(enc.get(), colour ? &*colour : &encoding), JXL_ENC_SUCCESS);
    JxlEncoderFrameSettings* settings = JxlEncoderFrameSettingsCreate(enc.get(), nullptr);
    if (distance == 0) EXPECT_EQ(JxlEncoderSetFrameLossless(settings, JXL_TRUE), JXL_ENC_SUCCESS);
    else EXPECT_EQ(JxlEncoderSetFrameDistance(settings, distance), JXL_ENC_SUCCESS);
    // Interleaved 8-bit samples, native endian, with no row alignment padding.
    const JxlPixelFormat format{alpha ? 4u : 3u, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
    EXPECT_EQ(JxlEncoderAddImageFrame(settings, &format, rgba.data(), rgba.size()), JXL_ENC_SUCCESS);
    // Input must be closed before the output loop, or encoding would wait for more frames.
    JxlEncoderCloseInput(enc.get());
    Bytes out(4096);
    std::uint8_t* next = out.data();
    std::size_t avail = out.size();
    // Doubles the buffer while the encoder asks for more room, restoring `next` from the count
    // written since resize may move the data: 4096 becomes 8192, with next at the old used offset.
    for (;;) {
        const JxlEncoderStatus status = JxlEncoderProcessOutput(enc.get(), &next, &avail);
        if (status != JXL_ENC_NEED_MORE_OUTPUT) {
            EXPECT_EQ(status, JXL_ENC_SUCCESS);
            break;
        }
        const std::size_t used = std::size_t(next - out.data());
        out.resize(out.size() * 2);
        next = out.data() + used;
        avail = out.size() - used;
    }
    // Trims to the bytes actually written.
    out.resize(std::size_t(next - out.data()));
    return out;
}

// A picture with every alpha and a spread of colours; `channels` 3 or 4.
Bytes gradient(std::uint32_t w, std::uint32_t h, unsigned channels) {
    Bytes p;
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            // Each value wraps at 256, so larger pictures repeat the pattern.
            p.push_back(std::uint8_t(x * 9 + y));
            p.push_back(std::uint8_t(y * 13 + 5));
            p.push_back(std::uint8_t((x ^ y) * 31));
            if (channels == 4) p.push_back(std::uint8_t((x * 7 + y * 11) & 0xFF));
        }
    return p;
}

// A decoded picture in top-down BGRA, with its colour description.
struct JxlDecoded {
    int width = 0, height = 0;
    Bytes bgra;
    Bytes icc;
    std::optional<CicpCodes> cicp;
};
// d.bgra starts filled with 0xCD so unwritten bytes stand out. The decode goes into a bottom-up
// buffer: the target's start is the last row in memory and its stride negative. Each row is then
// copied out by the target's own row addressing, so d.bgra ends top-down.
std::optional<JxlDecoded> decodeJxl(Bytes file) {
    module::ClearError();
    auto image = OpenImage(std::move(file));
    if (!image) return std::nullopt;
    JxlDecoded d{image->width(), image->height(), Bytes(std::size_t(image->width()) * image->height() * 4, 0xCD),
                 image->iccProfile(), image->cicp()};
    // Bottom-up, as the container holds it.
    const std::ptrdiff_t stride = std::ptrdiff_t(d.width) * 4;
    Bytes buffer(d.bgra.size(), 0xCD);
    const Pixels target{buffer.data() + (d.height - 1) * stride, -stride, d.width, d.height};
    if (!image->DecodeInto(target)) return std::nullopt;
    for (int y = 0; y < d.height; ++y) std::memcpy(d.bgra.data() + y * stride, target.row(y), std::size_t(stride));
    return d;
}

TEST(BridgeJxl, LosslessDecodesToTheSourcePixels) {
    for (const bool alpha : {false, true}) {
        SCOPED_TRACE(alpha ? "RGBA" : "RGB");
        const std::uint32_t w = 37, h = 23;
        const Bytes source = gradient(w, h, alpha ? 4 : 3);
        const auto d = decodeJxl(encodeJxl(source, w, h, alpha));
        ASSERT_TRUE(d) << module::LastError();
        ASSERT_EQ(d->width, int(w));
        ASSERT_EQ(d->height, int(h));
        int wrong = 0;
        const unsigned c = alpha ? 4 : 3;
        for (std::size_t i = 0; i < std::size_t(w) * h; ++i) {
            const unsigned a = alpha ? source[i * c + 3] : 255;
            // Premultiplied BGRA, truncating: red 200 at alpha 128 gives 200 * 128 / 255 = 100.
            // Without alpha the factor is 255 and the colours stay unchanged.
            const std::uint8_t want[4] = {std::uint8_t(source[i * c + 2] * a / 255),
                                          std::uint8_t(source[i * c + 1] * a / 255),
                                          std::uint8_t(source[i * c + 0] * a / 255), std::uint8_t(a)};
            if (std::memcmp(want, &d->bgra[i * 4], 4) != 0) ++wrong;
        }
        EXPECT_EQ(wrong, 0);
        EXPECT_TRUE(d->icc.empty());
        EXPECT_FALSE(d->cicp);  // sRGB is what no description means
    }
}

TEST(BridgeJxl, LossyDecodesCloseToTheSource) {
    // Smooth, as photographs are: what lossy coding keeps.
    const std::uint32_t w = 64, h = 48;
    Bytes source;
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x)
            source.insert(source.end(), {std::uint8_t(x * 3 + 20), std::uint8_t(y * 4 + 10), std::uint8_t(200 - x - y)});
    const auto d = decodeJxl(encodeJxl(source, w, h, false, 1.0f));
    ASSERT_TRUE(d) << module::LastError();
    double sum = 0;
    for (std::size_t i = 0; i < std::size_t(w) * h; ++i)
        for (int ch = 0; ch < 3; ++ch) sum += std::abs(int(d->bgra[i * 4 + 2 - ch]) - int(source[i * 3 + ch]));
    // The mean absolute error per channel must stay under 2 levels.
    EXPECT_LT(sum / (w * h * 3), 2.0);
    // A picture without alpha decodes fully opaque.
    for (std::size_t i = 0; i < std::size_t(w) * h; ++i) ASSERT_EQ(d->bgra[i * 4 + 3], 255);
}

TEST(BridgeJxl, ColourEncodingIsReported) {
    const Bytes source = gradient(8, 8, 3);
    JxlColorEncoding p3;
    JxlColorEncodingSetToSRGB(&p3, JXL_FALSE);
    // P3 primaries with the sRGB transfer, which must come back as code points 12 and 13.
    p3.primaries = JXL_PRIMARIES_P3;
    const auto tagged = decodeJxl(encodeJxl(source, 8, 8, false, 0, p3));
    ASSERT_TRUE(tagged) << module::LastError();
    ASSERT_TRUE(tagged->cicp);
    EXPECT_EQ(*tagged->cicp, (CicpCodes{12, 13, 0, true}));

    // A gamma transfer has no code point: the profile libjxl states for it instead.
    JxlColorEncoding gamma = p3;
    gamma.transfer_function = JXL_TRANSFER_FUNCTION_GAMMA;
    gamma.gamma = 1 / 1.8;
    const auto profiled = decodeJxl(encodeJxl(source, 8, 8, false, 0, gamma));
    ASSERT_TRUE(profiled) << module::LastError();
    // With no code points to state, the description comes as a profile.
    EXPECT_FALSE(profiled->cicp);
    ASSERT_GT(profiled->icc.size(), 128u);
    // Past the 128-byte ICC header, whose bytes 36 to 39 hold the "acsp" signature.
    EXPECT_EQ(std::string(profiled->icc.begin() + 36, profiled->icc.begin() + 40), "acsp");
}

TEST(BridgeJxl, DamagedFilesFailWithAReason) {
    const Bytes file = encodeJxl(gradient(40, 30, 4), 40, 30, true);
    // Cut to 2 bytes, 12 bytes, half, and all but the last byte: each must fail with a message
    // rather than decode partly.
    for (const std::size_t keep : {std::size_t(2), std::size_t(12), file.size() / 2, file.size() - 1}) {
        SCOPED_TRACE(keep);
        const auto d = decodeJxl(Bytes(file.begin(), file.begin() + std::ptrdiff_t(keep)));
        EXPECT_FALSE(d);
        EXPECT_FALSE(module::LastError().empty());
    }
}

}  // namespace
}  // namespace tessary::test
