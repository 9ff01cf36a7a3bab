// The colour statements of the containers gdk-pixbuf's loaders decode but do not report: WebP's
// ICCP chunk and the colr box of AVIF/HEIF's primary item (pitm, and the properties ipma gives it
// out of ipco: an alpha plane or a thumbnail has colr boxes of its own). Read here from the
// file's bytes by a walk that only ever looks inside the box or chunk it is in; a size that does
// not fit leaves the picture without a description (sRGB), never a failed load.
#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>
#include <string_view>

#include "base/byte_reader.h"
#include "module/decode_formats.h"

namespace tessary::module {
namespace {

using platform::ByteReader;

bool IsTag(std::span<const std::uint8_t> four, std::string_view tag) {
    return four.size() == 4 && tag.size() == 4 && std::memcmp(four.data(), tag.data(), 4) == 0;
}

// One ISOBMFF box: its type and its body. Nothing when the header or the declared size does not
// fit what is left of the parent.
struct Box {
    std::span<const std::uint8_t> type;
    ByteReader body;
};

std::optional<Box> NextBox(ByteReader& parent) {
    const auto size32 = parent.u32be();
    const auto type = parent.take(4);
    if (!size32 || !type) return std::nullopt;
    std::uint64_t bodySize = 0;
    if (*size32 == 1) {
        const auto high = parent.u32be(), low = parent.u32be();
        if (!high || !low) return std::nullopt;
        const std::uint64_t size = (std::uint64_t(*high) << 32) | *low;
        if (size < 16) return std::nullopt;
        bodySize = size - 16;
    } else if (*size32 == 0) {
        bodySize = parent.remaining();  // to the end of the parent
    } else {
        if (*size32 < 8) return std::nullopt;
        bodySize = *size32 - 8;
    }
    auto body = parent.sub(bodySize);
    if (!body) return std::nullopt;
    return Box{*type, *body};
}

// The first child of that type; nothing when none or a box before it is damaged.
std::optional<ByteReader> FindBox(ByteReader parent, std::string_view type) {
    while (!parent.atEnd()) {
        auto box = NextBox(parent);
        if (!box) return std::nullopt;
        if (IsTag(box->type, type)) return box->body;
    }
    return std::nullopt;
}

// The item id of a pitm box: 16 bits in version 0, 32 after.
std::optional<std::uint32_t> ReadItemId(ByteReader& pitm) {
    const auto version = pitm.u8();
    if (!version || !pitm.skip(3)) return std::nullopt;
    if (*version == 0) {
        const auto id = pitm.u16be();
        if (!id) return std::nullopt;
        return *id;
    }
    return pitm.u32be();
}

// The 1-based property indices (0: none) that the ipma boxes of `iprp` associate with `item`,
// in their order. An item has one entry, of at most 255 associations; nothing when a box up to
// that entry is damaged.
std::optional<std::vector<std::uint32_t>> PropertiesOf(ByteReader iprp, std::uint32_t item) {
    while (!iprp.atEnd()) {
        auto box = NextBox(iprp);
        if (!box) return std::nullopt;
        if (!IsTag(box->type, "ipma")) continue;
        ByteReader& ipma = box->body;
        const auto version = ipma.u8();
        const auto flags = ipma.take(3);
        const auto entries = ipma.u32be();
        if (!version || !flags || !entries) return std::nullopt;
        const bool wideIndex = ((*flags)[2] & 1) != 0;
        // Each entry is read from the box's bytes: a count beyond them ends at the first short read.
        for (std::uint32_t e = 0; e < *entries; ++e) {
            std::optional<std::uint32_t> id;
            if (*version < 1) {
                const auto narrow = ipma.u16be();
                if (narrow) id = *narrow;
            } else {
                id = ipma.u32be();
            }
            const auto count = ipma.u8();
            if (!id || !count) return std::nullopt;
            const auto list = ipma.take(std::uint64_t(*count) * (wideIndex ? 2 : 1));
            if (!list) return std::nullopt;
            if (*id != item) continue;
            std::vector<std::uint32_t> indices;
            indices.reserve(*count);
            ByteReader each(*list);
            for (unsigned i = 0; i < *count; ++i) {
                // The top bit says whether the property is essential; the rest is the index.
                if (wideIndex) indices.push_back(each.u16be().value_or(0) & 0x7FFFu);
                else indices.push_back(each.u8().value_or(0) & 0x7Fu);
            }
            return indices;
        }
    }
    return std::vector<std::uint32_t>{};
}

}  // namespace

FileColour ReadWebpColour(std::span<const std::uint8_t> file) {
    ByteReader reader(file);
    const auto riff = reader.take(4);
    const auto riffSize = reader.u32le();
    const auto webp = reader.take(4);
    if (!riff || !riffSize || !webp || !IsTag(*riff, "RIFF") || !IsTag(*webp, "WEBP") || *riffSize < 4)
        return {};
    auto chunks = reader.sub(*riffSize - 4);
    if (!chunks) return {};
    // A profile belongs to an extended file only: VP8X comes first, and says it has one.
    bool extended = false;
    bool first = true;
    while (!chunks->atEnd()) {
        const auto tag = chunks->take(4);
        const auto size = chunks->u32le();
        if (!tag || !size) return {};
        const auto body = chunks->take(*size);
        if (!body) return {};
        if (*size % 2 && !chunks->atEnd() && !chunks->skip(1)) return {};
        if (first) {
            extended = IsTag(*tag, "VP8X") && !body->empty() && ((*body)[0] & 0x20);
            if (!extended) return {};
            first = false;
            continue;
        }
        if (IsTag(*tag, "ICCP")) {
            if (body->empty()) return {};
            return FileColour{{body->begin(), body->end()}, std::nullopt};
        }
    }
    return {};
}

FileColour ReadIsobmffColour(std::span<const std::uint8_t> file) {
    ByteReader top(file);
    const auto ftyp = FindBox(top, "ftyp");
    if (!ftyp) return {};
    auto meta = FindBox(top, "meta");
    if (!meta || !meta->skip(4)) return {};  // a full box: version and flags
    auto pitm = FindBox(*meta, "pitm");
    const auto primary = pitm ? ReadItemId(*pitm) : std::nullopt;
    if (!primary) return {};
    const auto iprp = FindBox(*meta, "iprp");
    if (!iprp) return {};
    const auto ipco = FindBox(*iprp, "ipco");
    if (!ipco) return {};
    const auto associated = PropertiesOf(*iprp, *primary);
    if (!associated) return {};

    // One walk over the properties; of those the primary item names, a profile beats code
    // points, and of each kind the one named first counts.
    std::optional<std::size_t> profileRank, codesRank;
    FileColour out;
    ByteReader properties = *ipco;
    for (std::uint32_t index = 1; !properties.atEnd(); ++index) {
        auto box = NextBox(properties);
        if (!box) return {};
        const auto named = std::find(associated->begin(), associated->end(), index);
        if (named == associated->end() || !IsTag(box->type, "colr")) continue;
        const std::size_t rank = std::size_t(named - associated->begin());
        const auto kind = box->body.take(4);
        if (!kind) return {};
        if (IsTag(*kind, "prof") || IsTag(*kind, "rICC")) {
            const auto profile = box->body.rest();
            if (profile.empty()) return {};
            if (profileRank && *profileRank < rank) continue;
            profileRank = rank;
            out.icc.assign(profile.begin(), profile.end());
        } else if (IsTag(*kind, "nclx")) {
            const auto primaries = box->body.u16be(), transfer = box->body.u16be(), matrix = box->body.u16be();
            const auto range = box->body.u8();
            if (!primaries || !transfer || !matrix || !range) return {};
            if (*primaries > 255 || *transfer > 255 || *matrix > 255) return {};
            if (codesRank && *codesRank < rank) continue;
            codesRank = rank;
            out.cicp = CicpCodes{std::uint8_t(*primaries), std::uint8_t(*transfer), std::uint8_t(*matrix),
                                 (*range & 0x80) != 0};
        }
    }
    if (!out.icc.empty()) out.cicp.reset();
    return out;
}

}  // namespace tessary::module
