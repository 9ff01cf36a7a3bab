/*
 * Implements the colour description value type's comparison and factories, a one-line human
 * summary, and a reader for an ICC profile's description tag. sameColours compares only what
 * affects the colours, ignoring `ignored` and `stated`, so callers can skip converting equal
 * pairs. Describe turns CICP code points into names through two lookup tables and falls back to
 * the raw number for codes it does not know. IccDescriptionText walks the profile's tag table by
 * offsets checked against the span and returns the first 'desc' tag it can read.
 */
#include "imaging/colour/colour_description.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/byte_reader.h"
#include "base/checked_size.h"

namespace tessary::colour {

namespace {

using platform::BE16;
using platform::BE32;

bool sameProfile(const std::shared_ptr<const std::vector<std::uint8_t>>& a,
                 const std::shared_ptr<const std::vector<std::uint8_t>>& b) {
    // Pointer equality covers shared copies and two null profiles; otherwise the bytes themselves
    // are compared, so two descriptions loaded separately from identical files still match.
    if (a == b) return true;
    if (!a || !b) return false;
    return *a == *b;
}

std::string number(double v) {
    char text[32];
    // Five significant digits: a gamma of 1/2.2 prints as "0.45455", matching the form the
    // header's examples use.
    std::snprintf(text, sizeof text, "%.5g", v);
    return text;
}

const char* primariesName(std::uint8_t code) {
    switch (code) {
        case 1: return "BT.709";
        case 4: return "BT.470M";
        case 5: return "BT.601 PAL";
        // Codes 6 and 7 share one name here, as do 1, 6, 14 and 15 in transferName; an unknown
        // code gives null and Describe prints the number instead.
        case 6: case 7: return "BT.601 NTSC";
        case 9: return "BT.2020";
        case 10: return "XYZ";
        case 11: return "DCI-P3";
        case 12: return "Display P3";
        default: return nullptr;
    }
}

const char* transferName(std::uint8_t code) {
    switch (code) {
        case 1: case 6: case 14: case 15: return "BT.709";
        case 4: return "gamma 2.2";
        case 5: return "gamma 2.8";
        case 8: return "linear";
        case 13: return "sRGB";
        case 16: return "PQ";
        case 18: return "HLG";
        default: return nullptr;
    }
}

// Tolerance for chromaticities read back from files, e.g. PNG stores 0.3127 as 31270/100000, which
// must still count as sRGB's white.
bool nearly(double a, double b) { return std::fabs(a - b) < 0.0005; }

}  // namespace

bool ColourDescription::sameColours(const ColourDescription& o) const {
    if (kind != o.kind) return false;
    switch (kind) {
        case Kind::Srgb: return true;
        case Kind::Icc: return sameProfile(icc, o.icc);
        case Kind::Cicp: return cicp == o.cicp;
        // Exact comparison: an absent chromaticities and one holding sRGB's own values are
        // different colours here, even though Describe prints both as sRGB primaries.
        case Kind::GammaChrm: return gamma == o.gamma && chromaticities == o.chromaticities;
    }
    // Reached only when kind holds a value outside the four enumerators.
    return false;
}

ColourDescription ColourDescription::FromIcc(std::span<const std::uint8_t> profile) {
    ColourDescription d;
    d.kind = Kind::Icc;
    // The bytes are copied once into a shared vector; copies of the description then share that
    // vector.
    d.icc = std::make_shared<const std::vector<std::uint8_t>>(profile.begin(), profile.end());
    return d;
}

ColourDescription ColourDescription::FromCicp(Cicp cicp) {
    ColourDescription d;
    d.kind = Kind::Cicp;
    d.cicp = cicp;
    return d;
}

ColourDescription ColourDescription::FromGamma(double gamma, std::optional<Chromaticities> chromaticities) {
    ColourDescription d;
    d.kind = Kind::GammaChrm;
    d.gamma = gamma;
    d.chromaticities = chromaticities;
    return d;
}

std::string Describe(const ColourDescription& d) {
    std::string text;
    switch (d.kind) {
        case ColourDescription::Kind::Srgb:
            text = "sRGB";
            break;
        case ColourDescription::Kind::Icc: {
            std::string name = d.icc ? IccDescriptionText(*d.icc) : std::string();
            text = (name.empty() ? std::string("unnamed profile") : name) + " (ICC)";
            break;
        }
        case ColourDescription::Kind::Cicp: {
            const char* p = primariesName(d.cicp.primaries);
            const char* t = transferName(d.cicp.transfer);
            text = (p ? std::string(p) : "primaries " + std::to_string(d.cicp.primaries)) + " primaries, " +
                   (t ? std::string(t) : "transfer " + std::to_string(d.cicp.transfer)) + " transfer";
            if (!d.cicp.fullRange) text += ", narrow range";
            text += " (CICP)";
            break;
        }
        case ColourDescription::Kind::GammaChrm: {
            text = "gamma " + number(d.gamma);
            const Chromaticities srgb;
            // Absent chromaticities stand for sRGB's, so they print as "sRGB primaries" like
            // explicit sRGB values within the tolerance.
            const Chromaticities& c = d.chromaticities ? *d.chromaticities : srgb;
            const bool isSrgb = nearly(c.whiteX, srgb.whiteX) && nearly(c.whiteY, srgb.whiteY) &&
                                nearly(c.redX, srgb.redX) && nearly(c.redY, srgb.redY) &&
                                nearly(c.greenX, srgb.greenX) && nearly(c.greenY, srgb.greenY) &&
                                nearly(c.blueX, srgb.blueX) && nearly(c.blueY, srgb.blueY);
            if (isSrgb)
                text += ", sRGB primaries";
            else
                text += ", white " + number(c.whiteX) + " " + number(c.whiteY) + ", red " + number(c.redX) + " " +
                        number(c.redY) + ", green " + number(c.greenX) + " " + number(c.greenY) + ", blue " +
                        number(c.blueX) + " " + number(c.blueY);
            break;
        }
    }
    return text;
}

std::string IccDescriptionText(std::span<const std::uint8_t> profile) {
    // The tag count sits at byte 128, right after the fixed profile header; each 12-byte entry
    // follows it as signature, offset, size.
    constexpr std::size_t kTagTable = 128;
    constexpr std::uint32_t kDesc = 0x64657363;  // 'desc'
    constexpr std::size_t kMaxText = 200;       // for one line of `info`, not for the profile
    const auto count = platform::ReadAt<BE32>(profile, kTagTable);
    if (!count) return {};
    // Only as many entries as the bytes can hold are looked at, whatever the count says.
    const std::uint64_t entries = std::min<std::uint64_t>(*count, (profile.size() - kTagTable - 4) / 12);
    for (std::uint64_t i = 0; i < entries; ++i) {
        const std::uint64_t at = kTagTable + 4 + i * 12;
        const auto sig = platform::ReadAt<BE32>(profile, at);
        const auto offset = platform::ReadAt<BE32>(profile, at + 4);
        const auto size = platform::ReadAt<BE32>(profile, at + 8);
        if (!sig || !offset || !size || *sig != kDesc) continue;
        // The sum is computed in checked arithmetic so a huge offset plus size cannot wrap past
        // the check; under 12 bytes there is no room for the type, reserved word and count.
        if (!(platform::CheckedSize(std::uint32_t(*offset)) + std::uint32_t(*size)).fitsIn(profile.size()) || *size < 12) return {};
        const auto tag = profile.subspan(*offset, *size);
        std::string text;
        const auto type = platform::ReadAt<BE32>(tag, 0);
        if (*type == 0x64657363) {  // v2 'desc': count, then ASCII with its NUL
            const auto length = platform::ReadAt<BE32>(tag, 8);
            if (!length || *length > tag.size() - 12) return {};
            // Copies until the stated length, 200 characters or the first NUL, whichever comes
            // first.
            for (std::size_t k = 0; k < *length && k < kMaxText && tag[12 + k] != 0; ++k) text += char(tag[12 + k]);
        } else if (*type == 0x6D6C7563) {  // v4 'mluc': records of language, country, length, offset; UTF-16BE
            const auto records = platform::ReadAt<BE32>(tag, 8);
            const auto recordSize = platform::ReadAt<BE32>(tag, 12);
            const auto length = platform::ReadAt<BE32>(tag, 20);
            const auto start = platform::ReadAt<BE32>(tag, 24);
            // The first record's length and offset sit at 20 and 24, after the record count and
            // record size; the offset is from the tag's start.
            if (!records || *records == 0 || !recordSize || !length || !start) return {};
            if (!(platform::CheckedSize(std::uint32_t(*start)) + std::uint32_t(*length)).fitsIn(tag.size())) return {};
            // Reads whole UTF-16 units only (an odd trailing byte is dropped); anything beyond
            // ASCII becomes '?'.
            for (std::size_t k = 0; k + 1 < *length && text.size() < kMaxText; k += 2) {
                const unsigned unit = unsigned(tag[*start + k]) << 8 | tag[*start + k + 1];
                if (unit == 0) break;
                text += unit < 0x80 ? char(unit) : '?';
            }
        } else {
            return {};
        }
        // Printable only: the line goes to a terminal.
        for (char& c : text)
            if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) c = '?';
        while (!text.empty() && text.back() == ' ') text.pop_back();
        // The first 'desc' entry decides the result; later entries are never looked at.
        return text;
    }
    return {};
}

}  // namespace tessary::colour
