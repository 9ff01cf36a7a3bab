// A look at a TIFF's first directory before libtiff sees it. The whole picture (up to the
// container's 2 GB) is allocated before any strip is read, so a file of a few hundred bytes
// could claim a picture of that size; its strips must at least lie inside the file. The first
// directory is the page that is decoded.
#include <algorithm>
#include <optional>
#include <string>

#include "module/decode_formats.h"
#include "module/errors.h"
#include "base/byte_reader.h"
#include "base/checked_size.h"

namespace tessary::module {
namespace {

using platform::ByteReader;
using platform::CheckedSize;

enum Tag : std::uint16_t {
    kImageWidth = 256,
    kImageLength = 257,
    kStripOffsets = 273,
    kStripByteCounts = 279,
    kTileOffsets = 324,
    kTileByteCounts = 325,
};

// Classic TIFF and BigTIFF differ in the width of counts and offsets.
struct Layout {
    bool bigEndian = false;
    bool big = false;
    std::uint64_t entryBytes() const { return big ? 20 : 12; }
    std::uint64_t inlineBytes() const { return big ? 8 : 4; }
};

struct Entry {
    std::uint16_t type = 0;
    std::uint64_t count = 0;
    std::uint64_t valueAt = 0;  // where the values lie in the file (inline or not)
};

std::optional<std::uint64_t> ReadWord(std::span<const std::uint8_t> file, std::uint64_t at, unsigned bytes,
                                      bool bigEndian) {
    ByteReader r(file);
    if (!r.seek(at)) return std::nullopt;
    std::uint64_t value = 0;
    for (unsigned i = 0; i < bytes; ++i) {
        const auto b = r.u8();
        if (!b) return std::nullopt;
        value |= std::uint64_t(*b) << (bigEndian ? 8 * (bytes - 1 - i) : 8 * i);
    }
    return value;
}

unsigned TypeBytes(std::uint16_t type) {
    switch (type) {
        case 3: return 2;   // SHORT
        case 4: return 4;   // LONG
        case 16: return 8;  // LONG8
        default: return 0;  // not a type these tags take
    }
}

// Value `index` of an integer entry.
std::optional<std::uint64_t> Value(std::span<const std::uint8_t> file, const Layout& l, const Entry& e,
                                   std::uint64_t index) {
    const unsigned size = TypeBytes(e.type);
    if (size == 0 || index >= e.count) return std::nullopt;
    return ReadWord(file, e.valueAt + index * size, size, l.bigEndian);
}

}  // namespace

bool IsTiff(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 4) return false;
    const bool ii = bytes[0] == 'I' && bytes[1] == 'I' && bytes[3] == 0 && (bytes[2] == 42 || bytes[2] == 43);
    const bool mm = bytes[0] == 'M' && bytes[1] == 'M' && bytes[2] == 0 && (bytes[3] == 42 || bytes[3] == 43);
    return ii || mm;
}

bool CheckTiffLayout(std::span<const std::uint8_t> file) {
    Layout l;
    l.bigEndian = file[0] == 'M';
    l.big = file[l.bigEndian ? 3 : 2] == 43;
    // Anything unreadable here is left to the loader, which reports it in its own words.
    const auto first = ReadWord(file, l.big ? 8 : 4, l.big ? 8 : 4, l.bigEndian);
    if (!first) return true;
    const auto count = ReadWord(file, *first, l.big ? 8 : 2, l.bigEndian);
    if (!count) return true;
    const std::uint64_t entriesAt = *first + (l.big ? 8 : 2);

    std::optional<Entry> width, height, offsets, counts;
    for (std::uint64_t i = 0; i < *count; ++i) {
        const CheckedSize at = CheckedSize(entriesAt) + CheckedSize(i) * l.entryBytes();
        if (!(at + l.entryBytes()).fitsIn(file.size())) break;
        const auto tag = ReadWord(file, at.raw(), 2, l.bigEndian);
        const auto type = ReadWord(file, at.raw() + 2, 2, l.bigEndian);
        const auto n = ReadWord(file, at.raw() + 4, l.big ? 8 : 4, l.bigEndian);
        const std::uint64_t valueField = at.raw() + (l.big ? 12 : 8);
        if (!tag || !type || !n) break;
        Entry e{std::uint16_t(*type), *n, valueField};
        const CheckedSize bytes = CheckedSize(*n) * TypeBytes(e.type);
        if (!bytes.fitsIn(l.inlineBytes())) {
            const auto at2 = ReadWord(file, valueField, unsigned(l.inlineBytes()), l.bigEndian);
            if (!at2) continue;
            e.valueAt = *at2;
        }
        switch (*tag) {
            case kImageWidth: width = e; break;
            case kImageLength: height = e; break;
            case kStripOffsets:
            case kTileOffsets: offsets = e; break;
            case kStripByteCounts:
            case kTileByteCounts: counts = e; break;
            default: break;
        }
    }

    if (width && height) {
        const auto w = Value(file, l, *width, 0), h = Value(file, l, *height, 0);
        if (w && h && !FitsImageLimit(std::int64_t(std::min<std::uint64_t>(*w, INT32_MAX)),
                                      std::int64_t(std::min<std::uint64_t>(*h, INT32_MAX)))) {
            NoteError("too big: " + std::to_string(*w) + " x " + std::to_string(*h));
            return false;
        }
    }
    if (!offsets || !counts) return true;
    const std::uint64_t pieces = std::min(offsets->count, counts->count);
    for (std::uint64_t i = 0; i < pieces; ++i) {
        const auto offset = Value(file, l, *offsets, i), length = Value(file, l, *counts, i);
        // A table that itself runs past the end: the loader's to judge.
        if (!offset || !length) return true;
        const CheckedSize end = CheckedSize(*offset) + *length;
        if (!end.fitsIn(file.size())) {
            NoteError("damaged TIFF: pixel data run past the end of the file (needs " +
                      (end.overflowed() ? std::string("more than 2^64") : std::to_string(end.raw())) +
                      " bytes, has " + std::to_string(file.size()) + ")");
            return false;
        }
    }
    return true;
}

}  // namespace tessary::module
