/*
 * Reads a picture's colour description from JPEG APP2 ICC segments, PNG colour chunks and BMP
 * V4/V5 headers, and writes an ICC profile back into JPEG and PNG bytes. ReadJpegColour walks the
 * markers and feeds each APP2 payload to IccSegments, which joins the numbered pieces in order and
 * reports the first problem it meets. PngColourChunks collects chunks one `take` at a time and
 * decides only in `result`, in the order cICP, iCCP, sRGB, then gAMA with cHRM. The BMP readers
 * parse the header first and read an embedded profile only when the header locates one. The
 * writers build JPEG segments, or a PNG iCCP chunk with a stored zlib stream, its Adler-32 and its
 * CRC.
 */
#include "formats/colour_readers.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "formats/png/png_inflate.h"
#include "imaging/colour/colour_convert.h"
#include "base/byte_reader.h"
#include "base/checked_size.h"

namespace tessary::colour {

namespace {

using platform::BE32;
using platform::ByteReader;
using platform::LE32;

// The tag is compared over all 12 bytes, so the payload must hold the terminating NUL as well.
constexpr char kIccTag[] = "ICC_PROFILE";  // with its NUL: 12 bytes
constexpr std::size_t kIccTagBytes = 12;
// Segment number and count are one byte each, so a profile cannot span more than 255 segments.
constexpr unsigned kMaxSegments = 255;

// Packs the four letters big-endian, so each constant equals a chunk type read with u32be.
constexpr std::uint32_t chunkType(const char (&name)[5]) {
    return std::uint32_t(std::uint8_t(name[0])) << 24 | std::uint32_t(std::uint8_t(name[1])) << 16 |
           std::uint32_t(std::uint8_t(name[2])) << 8 | std::uint32_t(std::uint8_t(name[3]));
}
constexpr std::uint32_t kCICP = chunkType("cICP"), kICCP = chunkType("iCCP"), kSRGB = chunkType("sRGB"),
                        kGAMA = chunkType("gAMA"), kCHRM = chunkType("cHRM");

ColourDescription srgbBecause(std::string reason) {
    ColourDescription d;
    d.ignored = std::move(reason);
    return d;
}

// Collects inflated bytes up to the profile limit.
class Collect final : public png::InflateOutput {
public:
    // No limit is checked here: the cap is the maximum passed to InflateStream.
    void take(std::span<const std::uint8_t> bytes) override { out.insert(out.end(), bytes.begin(), bytes.end()); }
    std::vector<std::uint8_t> out;
};

class WholeInput final : public png::InflateInput {
public:
    explicit WholeInput(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    // Hands over the whole span on the first call and an empty one afterwards.
    std::span<const std::uint8_t> next() override {
        auto out = bytes_;
        bytes_ = {};
        return out;
    }
    std::uint64_t remaining() const override { return bytes_.size(); }

private:
    std::span<const std::uint8_t> bytes_;
};

// Table-driven CRC-32 with the reflected polynomial that PNG uses; the table is built on the first
// call. Passing an earlier result as `crc` continues it.
std::uint32_t crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc = 0) {
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    crc = ~crc;
    for (std::uint8_t b : bytes) crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

void putBE32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(std::uint8_t(v >> s));
}

// A zlib stream of stored blocks: no compressor needed, and profiles are small.
std::vector<std::uint8_t> storedZlib(std::span<const std::uint8_t> data) {
    // 0x78 is deflate with a 32 KB window, and 0x7801 is a multiple of 31 as the zlib header check
    // requires.
    std::vector<std::uint8_t> out = {0x78, 0x01};
    std::size_t at = 0;
    // A do-while, so an empty profile still gets one final block of length 0.
    do {
        // A stored block holds at most 65535 bytes: 70000 bytes become blocks of 65535 and 4465.
        const std::size_t n = std::min<std::size_t>(65535, data.size() - at);
        const bool last = at + n == data.size();
        out.push_back(last ? 1 : 0);
        out.push_back(std::uint8_t(n));
        out.push_back(std::uint8_t(n >> 8));
        // NLEN is the one's complement of LEN, low byte first.
        out.push_back(std::uint8_t(~n));
        out.push_back(std::uint8_t(~n >> 8));
        out.insert(out.end(), data.begin() + std::ptrdiff_t(at), data.begin() + std::ptrdiff_t(at + n));
        at += n;
    } while (at < data.size());
    // Adler-32 of the uncompressed bytes, modulo 65521, appended big-endian with the sum `b` in
    // the high half.
    std::uint32_t a = 1, b = 0;
    for (std::uint8_t v : data) {
        a = (a + v) % 65521;
        b = (b + a) % 65521;
    }
    putBE32(out, b << 16 | a);
    return out;
}

}  // namespace

// --- JPEG --------------------------------------------------------------------------------

void IccSegments::take(std::span<const std::uint8_t> payload) {
    // APP2 payloads without the tag are other data and are not counted.
    if (payload.size() < kIccTagBytes || std::memcmp(payload.data(), kIccTag, kIccTagBytes) != 0) return;
    // Counted before the problem check, so later segments still raise `seen_`, but their bytes are
    // ignored.
    ++seen_;
    if (!problem_.empty()) return;
    if (seen_ > kMaxSegments) {
        problem_ = "ICC profile in more than " + std::to_string(kMaxSegments) + " segments";
        bytes_.clear();
        return;
    }
    ByteReader r(payload.subspan(kIccTagBytes));
    const auto number = r.u8(), count = r.u8();
    if (!number || !count || *count == 0) {
        problem_ = "ICC profile segment without its number and count";
        return;
    }
    // The first segment's count becomes the count every later segment must repeat.
    if (count_ == 0) count_ = *count;
    if (*count != count_) {
        problem_ = "ICC profile segments disagree on their count";
    } else if (*number != seen_) {
        problem_ = "ICC profile segment " + std::to_string(*number) + " where " + std::to_string(seen_) +
                   " belongs (segments out of order or repeated)";
    } else if (bytes_.size() + r.remaining() > kMaxProfileBytes) {
        problem_ = "ICC profile too large";
    } else {
        const auto data = r.rest();
        bytes_.insert(bytes_.end(), data.begin(), data.end());
        return;
    }
    bytes_.clear();
}

ColourDescription IccSegments::result() const {
    // No ICC segment at all: the default description, with no reason given.
    if (seen_ == 0) return {};
    if (!problem_.empty()) return srgbBecause(problem_);
    // For example, 2 of 3 segments present gives sRGB with that reason.
    if (seen_ != count_)
        return srgbBecause("ICC profile incomplete (" + std::to_string(seen_) + " of " + std::to_string(count_) +
                           " segments)");
    return Checked(ColourDescription::FromIcc(bytes_));
}

ColourDescription ReadJpegColour(std::span<const std::uint8_t> jpeg) {
    ByteReader r(jpeg);
    // Steps over SOI without checking it.
    if (!r.skip(2)) return {};
    IccSegments segments;
    for (;;) {
        const auto lead = r.u8();
        // Anything other than a marker lead, such as entropy-coded data, ends the walk.
        if (!lead || *lead != 0xFF) break;
        std::optional<std::uint8_t> marker;
        // Any number of 0xFF fill bytes may come before the marker code.
        do marker = r.u8();
        while (marker && *marker == 0xFF);
        // SOS or EOI ends the walk: only segments before the scan data are read.
        if (!marker || *marker == 0xDA || *marker == 0xD9) break;
        // TEM and RST0 to RST7 carry no length field.
        if (*marker == 0x01 || (*marker >= 0xD0 && *marker <= 0xD7)) continue;
        const auto length = r.u16be();
        // The length counts its own two bytes, so anything under 2 is damaged.
        if (!length || *length < 2) break;
        const auto payload = r.take(*length - 2u);
        if (!payload) break;
        if (*marker == 0xE2) segments.take(*payload);
    }
    return segments.result();
}

std::vector<std::uint8_t> JpegIccSegments(std::span<const std::uint8_t> profile) {
    // The length field is at most 65535 and covers itself (2), the tag (12), and number and count
    // (2), leaving 65519 profile bytes per segment.
    constexpr std::size_t kPerSegment = 65535 - 2 - kIccTagBytes - 2;
    // An empty profile still makes one segment; more than 255 gives an empty result, which
    // WithJpegProfile treats as nothing to add.
    const std::size_t count = std::max<std::size_t>(1, (profile.size() + kPerSegment - 1) / kPerSegment);
    if (count > kMaxSegments) return {};
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t from = i * kPerSegment, n = std::min(kPerSegment, profile.size() - from);
        const std::size_t length = 2 + kIccTagBytes + 2 + n;
        // The length after FF E2 excludes the marker but includes itself.
        out.insert(out.end(), {0xFF, 0xE2, std::uint8_t(length >> 8), std::uint8_t(length)});
        out.insert(out.end(), kIccTag, kIccTag + kIccTagBytes);
        out.push_back(std::uint8_t(i + 1));
        out.push_back(std::uint8_t(count));
        out.insert(out.end(), profile.begin() + std::ptrdiff_t(from), profile.begin() + std::ptrdiff_t(from + n));
    }
    return out;
}

std::vector<std::uint8_t> WithJpegProfile(std::span<const std::uint8_t> jpeg, std::span<const std::uint8_t> profile) {
    std::vector<std::uint8_t> out(jpeg.begin(), jpeg.end());
    const std::vector<std::uint8_t> segments = JpegIccSegments(profile);
    // Without segments or a JPEG SOI the bytes come back unchanged.
    if (segments.empty() || jpeg.size() < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) return out;
    // After SOI and the APP0 (JFIF) and APP1 (EXIF) segments that readers expect first.
    ByteReader r(jpeg);
    r.skip(2);
    std::size_t at = 2;
    for (;;) {
        // The peeked word holds FF, the marker, and the 16-bit length.
        const auto head = r.peek<BE32>();
        if (!head) break;
        const std::uint32_t h = *head;
        if ((h >> 24) != 0xFF || (((h >> 16) & 0xFF) != 0xE0 && ((h >> 16) & 0xFF) != 0xE1)) break;
        // Skips the marker and its stated length; a segment running past the end stops the walk,
        // and insertion follows the last complete one.
        if (!r.skip(2 + (h & 0xFFFF))) break;
        at = r.position();
    }
    out.insert(out.begin() + std::ptrdiff_t(at), segments.begin(), segments.end());
    return out;
}

// --- PNG ---------------------------------------------------------------------------------

bool PngColourChunks::Wanted(std::uint32_t type) {
    // WithPngProfile also uses this list to decide which chunks to drop.
    return type == kCICP || type == kICCP || type == kSRGB || type == kGAMA || type == kCHRM;
}

// Returns false only for chunk types not handled here; handled chunks return true even when they
// are ignored.
bool PngColourChunks::take(std::uint32_t type, std::span<const std::uint8_t> data) {
    ByteReader r(data);
    if (type == kCICP) {
        const auto p = r.u8(), t = r.u8(), m = r.u8(), f = r.u8();
        // Only the first complete cICP counts; a short chunk is ignored.
        if (!f || haveCicp_) return true;
        haveCicp_ = true;
        cicp_ = {*p, *t, *m, *f != 0};
    } else if (type == kICCP) {
        // Only the first iCCP is read; a damaged one still counts as seen.
        if (haveProfile_) return true;
        haveProfile_ = true;
        // Name (1 to 79 bytes), NUL, method 0, the zlib stream.
        const auto end = std::find(data.begin(), data.begin() + std::ptrdiff_t(std::min<std::size_t>(data.size(), 80)),
                                   std::uint8_t(0));
        const std::size_t nul = std::size_t(end - data.begin());
        // Rejects an empty name, a name with no NUL, and a compression method other than 0.
        if (nul == 0 || nul >= data.size() || nul + 2 > data.size() || data[nul + 1] != 0) {
            problem_ = "iCCP chunk damaged (name or compression method)";
            return true;
        }
        compressedProfile_.assign(data.begin() + std::ptrdiff_t(nul + 2), data.end());
    } else if (type == kSRGB) {
        haveSrgb_ = true;
    } else if (type == kGAMA) {
        // Stored in units of 1/100000: 45455 means 0.45455.
        if (const auto g = r.u32be()) gamma_ = *g;
    } else if (type == kCHRM) {
        std::uint32_t v[8];
        for (auto& x : v) {
            const auto read = r.u32be();
            // A short cHRM is ignored entirely, and `haveChrm_` stays false.
            if (!read) return true;
            x = *read;
        }
        // PNG stores each value times 100000, so these are read as the field order of
        // Chromaticities lays them out.
        chrm_ = {v[0] / 1e5, v[1] / 1e5, v[2] / 1e5, v[3] / 1e5, v[4] / 1e5, v[5] / 1e5, v[6] / 1e5, v[7] / 1e5};
        haveChrm_ = true;
    } else {
        return false;
    }
    return true;
}

ColourDescription PngColourChunks::result() const {
    std::string ignored = problem_;
    if (haveCicp_) {
        // Only RGB code points describe PNG pixels; others leave what the lower chunks say.
        if (cicp_.matrix == 0) return ColourDescription::FromCicp(cicp_);
        ignored = "cICP with matrix " + std::to_string(cicp_.matrix) + " (PNG pixels are RGB)";
    }
    // The profile is tried only when nothing has been ignored yet, so an ignored cICP or a damaged
    // iCCP chunk skips it.
    if (haveProfile_ && ignored.empty()) {
        Collect inflated;
        WholeInput input(compressedProfile_);
        const char* problem = nullptr;
        if (!png::InflateStream(input, kMaxProfileBytes, inflated, nullptr, &problem))
            ignored = std::string("iCCP profile damaged (") + (problem ? problem : "inflate failed") + ")";
        else {
            ColourDescription d = Checked(ColourDescription::FromIcc(inflated.out));
            // A profile that Checked turns down falls through to the lower chunks, keeping its
            // reason.
            if (d.kind == ColourDescription::Kind::Icc) return d;
            ignored = d.ignored;
        }
    }
    ColourDescription d;
    // With sRGB present, gAMA and cHRM are not used.
    d.stated = haveSrgb_;
    if (!haveSrgb_ && gamma_ != 0) {
        // For example, a gAMA of 45455 becomes 0.45455.
        d = ColourDescription::FromGamma(gamma_ / 1e5, haveChrm_ ? std::optional(chrm_) : std::nullopt);
        const Chromaticities& c = chrm_;
        // Chromaticities that make no triangle cannot give a profile: the gamma alone is kept.
        if (haveChrm_ && (c.whiteY <= 0 || c.redY <= 0 || c.greenY <= 0 || c.blueY <= 0)) {
            d.chromaticities.reset();
            if (ignored.empty()) ignored = "cHRM with a zero y";
        }
    } else if (!haveSrgb_ && haveChrm_ && ignored.empty()) {
        ignored = "cHRM without gAMA";
    }
    d.ignored = ignored;
    return d;
}

// --- BMP ---------------------------------------------------------------------------------

namespace {
// BITMAPV5HEADER from its size field: the V4 fields after the 40-byte header, then V5's.
struct BmpV5Header {
    LE32 size;
    // The 36 bytes that follow the size field in the 40-byte header, which this reader does not
    // use.
    std::uint8_t basics[36];
    LE32 masks[4];
    LE32 csType;
    LE32 endpoints[9];  // X, Y, Z of red, green, blue; 2.30 fixed point
    LE32 gammas[3];     // red, green, blue; 16.16 fixed point
    LE32 intent, profileData, profileSize, reserved;
};
static_assert(sizeof(BmpV5Header) == 124);
// The csType codes used here: calibrated RGB, a linked profile and an embedded profile.
constexpr std::uint32_t kCalibratedRgb = 0, kLinked = 0x4C494E4B, kEmbedded = 0x4D424544;
}  // namespace

BmpColourSpace ReadBmpColourSpace(std::span<const std::uint8_t> info) {
    BmpColourSpace out;
    const auto size = platform::ReadAt<LE32>(info, 0);
    // Headers shorter than V4's 108 bytes carry no colour space.
    if (!size || *size < 108) return out;  // no colour space before V4
    BmpV5Header h{};
    // Copies no more than the header's stated size; the remaining fields stay zero.
    std::memcpy(&h, info.data(), std::min<std::size_t>({sizeof h, info.size(), std::size_t(*size)}));
    if (info.size() < 108) return out;
    const std::uint32_t cs = h.csType;
    if (cs == kCalibratedRgb) {
        double xyz[9];
        // In 2.30 fixed point, 1 << 30 is 1.0.
        for (int i = 0; i < 9; ++i) xyz[i] = double(std::uint32_t(h.endpoints[i])) / double(1u << 30);
        // Gives the x and y of primary `c` from its X, Y and Z; a zero sum or a zero y fails.
        const auto chroma = [&](int c, double& x, double& y) {
            const double sum = xyz[c * 3] + xyz[c * 3 + 1] + xyz[c * 3 + 2];
            if (!(sum > 0)) return false;
            x = xyz[c * 3] / sum;
            y = xyz[c * 3 + 1] / sum;
            return y > 0;
        };
        Chromaticities c;
        // The white point is taken as the sum of the three primaries' XYZ.
        const double wX = xyz[0] + xyz[3] + xyz[6], wY = xyz[1] + xyz[4] + xyz[7], wZ = xyz[2] + xyz[5] + xyz[8];
        // Only the green gamma is used, in 16.16 fixed point: 144179 gives about 2.2, which is
        // passed on as 1/2.2.
        const double g = double(std::uint32_t(h.gammas[1])) / 65536.0;
        if (!chroma(0, c.redX, c.redY) || !chroma(1, c.greenX, c.greenY) || !chroma(2, c.blueX, c.blueY) ||
            !(wX + wY + wZ > 0) || !(g > 0.1 && g < 10)) {
            out.description.ignored = "calibrated BMP colour space without usable endpoints or gamma";
            return out;
        }
        c.whiteX = wX / (wX + wY + wZ);
        c.whiteY = wY / (wX + wY + wZ);
        out.description = ColourDescription::FromGamma(1.0 / g, c);
    } else if (cs == 0x73524742 || cs == 0x57696E20) {  // 'sRGB', 'Win ' (the system's: sRGB)
        out.description.stated = true;
    } else if (cs == kLinked) {
        out.description.ignored = "BMP links to a profile file, which is not followed";
    } else if (cs == kEmbedded) {
        if (*size < 124 || info.size() < 124) {
            out.description.ignored = "BMP embeds a profile but its header is too short to say where";
            return out;
        }
        // profileData counts from the start of the information header, which begins 14 bytes into
        // the file.
        out.profileOffset = 14 + std::uint64_t(std::uint32_t(h.profileData));
        out.profileSize = h.profileSize;
        // A zero size tells callers not to read the profile.
        if (out.profileSize > kMaxProfileBytes) {
            out.profileSize = 0;
            out.description.ignored = "BMP's embedded profile too large";
        }
    }
    return out;
}

ColourDescription ReadBmpColour(std::span<const std::uint8_t> file) {
    // Needs the 14-byte file header plus the information header's 4-byte size field.
    if (file.size() < 14 + 4 || file[0] != 'B' || file[1] != 'M') return {};
    const BmpColourSpace space = ReadBmpColourSpace(file.subspan(14));
    if (space.profileSize == 0) return space.description;
    // A checked sum, so a huge offset cannot wrap around and pass.
    if (!(platform::CheckedSize(space.profileOffset) + space.profileSize).fitsIn(file.size()))
        return srgbBecause("BMP's embedded profile lies past the end of the file");
    return Checked(ColourDescription::FromIcc(file.subspan(std::size_t(space.profileOffset), space.profileSize)));
}

std::vector<std::uint8_t> WithPngProfile(std::span<const std::uint8_t> png, std::span<const std::uint8_t> profile) {
    static constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    std::vector<std::uint8_t> out;
    // Needs the 8 signature bytes plus a full IHDR chunk: length, type, 13 data bytes and CRC make
    // 25.
    if (png.size() < 8 + 25 || std::memcmp(png.data(), kSignature, 8) != 0) return {png.begin(), png.end()};
    ByteReader r(png);
    r.skip(8);
    out.insert(out.end(), png.begin(), png.begin() + 8);
    bool inserted = false;
    while (!r.atEnd()) {
        const std::size_t at = r.position();
        const auto length = r.u32be();
        const auto type = r.u32be();
        // Any chunk that runs past the end returns the input unchanged.
        if (!length || !type || !r.skip(std::uint64_t(*length) + 4)) return {png.begin(), png.end()};
        // Existing colour chunks are left out, so the new iCCP is the only colour statement.
        if (!PngColourChunks::Wanted(*type)) out.insert(out.end(), png.begin() + std::ptrdiff_t(at), png.begin() + std::ptrdiff_t(r.position()));
        // Placed right after IHDR, ahead of any image data.
        if (*type == chunkType("IHDR") && !inserted) {
            inserted = true;
            std::vector<std::uint8_t> body = {'i', 'C', 'C', 'P'};
            const char name[] = "ICC profile";
            body.insert(body.end(), name, name + sizeof name);  // with its NUL
            body.push_back(0);                                  // deflate
            const std::vector<std::uint8_t> z = storedZlib(profile);
            body.insert(body.end(), z.begin(), z.end());
            // The length excludes the 4 type bytes, while the CRC covers type and data together,
            // which `body` holds.
            putBE32(out, std::uint32_t(body.size() - 4));
            out.insert(out.end(), body.begin(), body.end());
            putBE32(out, crc32(body));
        }
    }
    // Without an IHDR chunk the input comes back unchanged.
    if (!inserted) return {png.begin(), png.end()};
    return out;
}

}  // namespace tessary::colour
