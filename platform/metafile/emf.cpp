// Enhanced metafile records: 32-bit fields, sizes in bytes, objects at explicit table indexes.
#include <glib.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cmath>
#include <optional>

#include "base/byte_reader.h"
#include "base/checked_size.h"
#include "base/load_error.h"
#include "platform/metafile/player.h"

namespace tessary::platform::metafile {

namespace {

constexpr std::uint32_t kSignature = 0x464D4520;  // " EMF"

// The header record. Bounds are in device units, the frame in HIMETRIC; rectangles are
// left, top, right, bottom and include their right and bottom edges.
struct EmfHeader {
    LE32 type, size;
    LEi32 bounds[4];
    LEi32 frame[4];
    LE32 signature, version, bytes, records;
    LE16 handles, reserved;
    LE32 descriptionLength, descriptionAt, paletteEntries;
    LEi32 device[2];       // the reference device in pixels
    LEi32 millimetres[2];  // and in millimetres
};
// The asserts pin the struct to the file's byte layout: ReadEmfFrame reads the signature at byte
// 40 on its own and takes the object table size from handles, so any padding would shift those
// reads.
static_assert(sizeof(EmfHeader) == 88 && offsetof(EmfHeader, signature) == 40 &&
              offsetof(EmfHeader, handles) == 56 && offsetof(EmfHeader, device) == 72);
// The smallest header record accepted; a header declaring fewer bytes is reported as damaged
// rather than read.
constexpr std::uint32_t kHeaderBytes = sizeof(EmfHeader);

// Record type numbers as stored in each record's type field; a number not listed here reaches the
// default branch of EmfPlayer::record and is skipped.
enum : std::uint32_t {
    EMR_HEADER = 1,
    EMR_POLYBEZIER = 2,
    EMR_POLYGON = 3,
    EMR_POLYLINE = 4,
    EMR_POLYBEZIERTO = 5,
    EMR_POLYLINETO = 6,
    EMR_POLYPOLYLINE = 7,
    EMR_POLYPOLYGON = 8,
    EMR_SETWINDOWEXTEX = 9,
    EMR_SETWINDOWORGEX = 10,
    EMR_SETVIEWPORTEXTEX = 11,
    EMR_SETVIEWPORTORGEX = 12,
    EMR_EOF = 14,
    EMR_SETPIXELV = 15,
    EMR_SETMAPMODE = 17,
    EMR_SETBKMODE = 18,
    EMR_SETPOLYFILLMODE = 19,
    EMR_SETROP2 = 20,
    EMR_SETTEXTALIGN = 22,
    EMR_SETTEXTCOLOR = 24,
    EMR_SETBKCOLOR = 25,
    EMR_MOVETOEX = 27,
    EMR_EXCLUDECLIPRECT = 29,
    EMR_INTERSECTCLIPRECT = 30,
    EMR_SCALEVIEWPORTEXTEX = 31,
    EMR_SCALEWINDOWEXTEX = 32,
    EMR_SAVEDC = 33,
    EMR_RESTOREDC = 34,
    EMR_SETWORLDTRANSFORM = 35,
    EMR_MODIFYWORLDTRANSFORM = 36,
    EMR_SELECTOBJECT = 37,
    EMR_CREATEPEN = 38,
    EMR_CREATEBRUSHINDIRECT = 39,
    EMR_DELETEOBJECT = 40,
    EMR_ANGLEARC = 41,
    EMR_ELLIPSE = 42,
    EMR_RECTANGLE = 43,
    EMR_ROUNDRECT = 44,
    EMR_ARC = 45,
    EMR_CHORD = 46,
    EMR_PIE = 47,
    EMR_SELECTPALETTE = 48,
    EMR_CREATEPALETTE = 49,
    EMR_LINETO = 54,
    EMR_ARCTO = 55,
    EMR_SETARCDIRECTION = 57,
    EMR_SETMITERLIMIT = 58,
    EMR_BEGINPATH = 59,
    EMR_ENDPATH = 60,
    EMR_CLOSEFIGURE = 61,
    EMR_FILLPATH = 62,
    EMR_STROKEANDFILLPATH = 63,
    EMR_STROKEPATH = 64,
    EMR_SELECTCLIPPATH = 67,
    EMR_ABORTPATH = 68,
    EMR_FILLRGN = 71,
    EMR_PAINTRGN = 74,
    EMR_EXTSELECTCLIPRGN = 75,
    EMR_BITBLT = 76,
    EMR_STRETCHBLT = 77,
    EMR_SETDIBITSTODEVICE = 80,
    EMR_STRETCHDIBITS = 81,
    EMR_EXTCREATEFONTINDIRECTW = 82,
    EMR_EXTTEXTOUTA = 83,
    EMR_EXTTEXTOUTW = 84,
    EMR_POLYBEZIER16 = 85,
    EMR_POLYGON16 = 86,
    EMR_POLYLINE16 = 87,
    EMR_POLYBEZIERTO16 = 88,
    EMR_POLYLINETO16 = 89,
    EMR_POLYPOLYLINE16 = 90,
    EMR_POLYPOLYGON16 = 91,
    EMR_CREATEMONOBRUSH = 93,
    EMR_CREATEDIBPATTERNBRUSHPT = 94,
    EMR_EXTCREATEPEN = 95,
    EMR_ALPHABLEND = 114,
    EMR_TRANSPARENTBLT = 116,
};

// Set in an object index when it names a stock object instead of a table slot; the remaining bits
// pick the stock object, as selectStock reads them.
constexpr std::uint32_t kStockFlag = 0x80000000;

// Peeked before each record in PlayEmf; a size under 8 or not a multiple of 4 ends playing.
struct RecordHead {
    LE32 type, size;  // size in bytes, these 8 included
};

// A record's fixed fields, read at once: field k is the k-th 32-bit word after the type and size.
template <std::size_t N>
struct Fields {
    // Host-order copies of the stored little-endian words, so the accessors below need no byte
    // swapping.
    std::array<std::uint32_t, N> words;
    // u, i and f read the same word as unsigned, as signed through the cast, or as the bits of a
    // float through bit_cast; no value conversion takes place.
    std::uint32_t u(std::size_t k) const { return at(k); }
    std::int32_t i(std::size_t k) const { return std::int32_t(at(k)); }
    float f(std::size_t k) const { return std::bit_cast<float>(at(k)); }

private:
    // A field past N is a mistake in the handler, not in the file.
    std::uint32_t at(std::size_t k) const {
        assert(k < N);
        return words[k];
    }
};

// One record's bytes (from its type field on).
class Record {
public:
    // Holds a view only: the file's bytes must outlive the Record and every span taken from it.
    explicit Record(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    std::span<const std::uint8_t> bytes() const { return bytes_; }
    // Fields 0 to N - 1, or nothing when the record is too short for them all.
    template <std::size_t N>
    std::optional<Fields<N>> fields() const {
        // Fields begin at byte 8, after type and size, so fields<N> needs 8 + 4N bytes; a handler
        // that gets its Fields may read any of them without further checks.
        const auto stored = ReadAt<std::array<LE32, N>>(bytes_, 8);
        if (!stored) return std::nullopt;
        Fields<N> out;
        std::copy(stored->begin(), stored->end(), out.words.begin());
        return out;
    }
    // `count` bytes at `offset` of the record, or nothing when they are not all inside it.
    std::optional<std::span<const std::uint8_t>> part(std::uint64_t offset, std::uint64_t count) const {
        // The end of the part is computed through CheckedSize and compared with the record's
        // length before the casts; for example offset 16 and count 8 in a 20-byte record give
        // nothing.
        if (!(CheckedSize(offset) + count).fitsIn(bytes_.size())) return std::nullopt;
        return bytes_.subspan(std::size_t(offset), std::size_t(count));
    }

private:
    std::span<const std::uint8_t> bytes_;
};

// A region's data: its header, then `count` rectangles.
struct RegionHeader {
    // Of these, region() uses only count, which says how many RectL follow the 32 header bytes.
    LE32 size, type, count, rectBytes;
    LEi32 bounds[4];
};
// region reads this struct straight from the data with ByteReader, so it must be exactly the
// stored 32 bytes.
static_assert(sizeof(RegionHeader) == 32);

struct RectL {
    LEi32 left, top, right, bottom;
};
static_assert(sizeof(RectL) == 16);

class EmfPlayer {
public:
    // Every handler reads and writes through this one Player: its object table, its device-context
    // state and its drawing calls.
    explicit EmfPlayer(Player& player) : p_(player) {}
    // False: the record is damaged; playing stops.
    bool record(std::uint32_t type, const Record& r);

private:
    // counts[k] is the number of points in the k-th figure; points holds every figure's points end
    // to end.
    struct PolyPoly {
        std::vector<Point> points;
        std::vector<std::uint32_t> counts;
    };

    // Index 0 and indexes at or past the table give nullptr; an empty slot also counts as absent
    // unless creating, so selecting or deleting an index never created is ignored while create may
    // fill it. With 4 slots, index 4 gives nullptr.
    Object* slot(std::uint32_t index, bool forCreate = false) {
        auto& table = p_.objects();
        if (index == 0 || index >= table.size()) return nullptr;
        if (!forCreate && std::holds_alternative<std::monostate>(table[index])) return nullptr;
        return &table[index];
    }
    // An index outside the table drops the object without failing the record; an object already in
    // the slot is replaced.
    void create(std::uint32_t index, Object&& object) {
        if (Object* o = slot(index, true)) *o = std::move(object);
    }
    void selectStock(std::uint32_t which);
    std::optional<std::vector<Point>> points(const Record& r, std::uint64_t fromByte, std::uint64_t count, bool small);
    std::optional<PolyPoly> polyPoly(const Record& r, bool small);
    std::optional<Bitmap> dib(const Record& r, std::uint32_t offBmi, std::uint32_t cbBmi, std::uint32_t offBits,
                              std::uint32_t cbBits, std::uint32_t usage, std::int64_t scans = -1,
                              DibTransparency transparency = {});
    std::optional<Region> region(const Record& r, std::uint64_t at, std::uint64_t size);
    bool text(const Record& r, bool wide);

    Player& p_;
};

// Stock numbers 0 to 4 are solid brushes from white to black, 5 a null brush, 18 white; 6, 7, 8
// and 19 are pens; the font numbers share one default font. Numbers matched by no test leave the
// context unchanged.
void EmfPlayer::selectStock(std::uint32_t which) {
    DcState& dc = p_.dc();
    // Indexed by stock number, which the which <= 4 test keeps inside the array.
    static constexpr Colour kGreys[] = {0xFFFFFF, 0xC0C0C0, 0x808080, 0x404040, 0x000000};
    if (which <= 4) dc.brush = Brush{BS_SOLID, kGreys[which], 0, {}};
    if (which == 5) dc.brush = Brush{BS_NULL, 0, 0, {}};
    if (which == 18) dc.brush = Brush{BS_SOLID, 0xFFFFFF, 0, {}};
    if (which == 6) dc.pen = Pen{PS_SOLID, 0, 0xFFFFFF, {}};
    if (which == 7 || which == 19) dc.pen = Pen{PS_SOLID, 0, 0, {}};
    if (which == 8) dc.pen = Pen{PS_NULL, 0, 0, {}};
    if ((which >= 10 && which <= 14) || which == 16 || which == 17)
        dc.font = Font{0, 0, 0, 0, false, false, false, 0, "Sans"};
    if (which == 15) dc.palette = Palette{};
}

std::optional<std::vector<Point>> EmfPlayer::points(const Record& r, std::uint64_t fromByte, std::uint64_t count,
                                                    bool small) {
    // Small points take 4 bytes (two 16-bit coordinates), others 8; the size is computed in 64
    // bits, so a count from the file cannot wrap. Three small points at byte 28 need bytes 28 to
    // 39.
    const auto bytes = r.part(fromByte, count * (small ? 4 : 8));
    if (!bytes) return std::nullopt;
    return ReadPoints(*bytes, count, small);
}

// Field 4 is the number of figures and field 5 the total number of points; the per-figure counts
// follow at byte 32 and the points right after them.
std::optional<EmfPlayer::PolyPoly> EmfPlayer::polyPoly(const Record& r, bool small) {
    const auto f = r.fields<6>();
    if (!f) return std::nullopt;
    const std::uint32_t polys = f->u(4), total = f->u(5);
    // Both counts are checked against the record before anything is made for them.
    if (!(CheckedSize(32) + CheckedSize(polys) * 4 + CheckedSize(total) * (small ? 4 : 8)).fitsIn(r.bytes().size()))
        return std::nullopt;
    // Example: 2 figures and 7 small points need 32 + 8 + 28 = 68 bytes, checked above before
    // anything is reserved.
    const auto countBytes = r.part(32, std::uint64_t(polys) * 4);
    if (!countBytes) return std::nullopt;
    PolyPoly out;
    out.counts.reserve(polys);
    std::uint64_t sum = 0;
    // The loop stops when the polys * 4 bytes run out, so exactly one count per figure is read.
    for (ByteReader reader(*countBytes); const auto n = reader.u32le();) {
        out.counts.push_back(*n);
        sum += *n;
    }
    // Counts adding up to more than the stored points would index past them, so the record is
    // damaged; a smaller sum is accepted.
    if (sum > total) return std::nullopt;
    // The points start right after the counts, at byte 32 plus 4 per figure.
    auto pts = points(r, 32 + std::uint64_t(polys) * 4, total, small);
    if (!pts) return std::nullopt;
    out.points = std::move(*pts);
    return out;
}

// Offsets are from the start of the record, as stored in its fields; if either the info or the
// bits lie outside the record there is no bitmap.
std::optional<Bitmap> EmfPlayer::dib(const Record& r, std::uint32_t offBmi, std::uint32_t cbBmi,
                                     std::uint32_t offBits, std::uint32_t cbBits, std::uint32_t usage,
                                     std::int64_t scans, DibTransparency transparency) {
    const auto info = r.part(offBmi, cbBmi);
    const auto bits = r.part(offBits, cbBits);
    if (!info || !bits) return std::nullopt;
    // scans of -1, the default, means the stored rows are those the header declares.
    if (scans >= 0) {
        // Only `scans` rows are stored: the header is told so.
        std::vector<std::uint8_t> header(info->begin(), info->end());
        // Only an info header of at least 40 bytes is patched; its first word is its own size and
        // its height is the signed word at byte 8.
        const auto size = ReadAt<LE32>(header, 0);
        const auto height = ReadAt<LEi32>(header, 8);
        if (size && *size >= 40 && height) {
            // The stored count is clamped to 32767 and takes the sign of the stored height, so the
            // row order is kept: scans 10 with a height of -64 gives -10.
            const std::int32_t stored = std::int32_t(std::min<std::int64_t>(scans, 32767));
            const std::int32_t h = *height < 0 ? -stored : stored;
            // Writes h back little-endian, byte k of the word at byte 8.
            for (int k = 0; k < 4; ++k) header[8 + std::size_t(k)] = std::uint8_t(std::uint32_t(h) >> (8 * k));
        }
        // The patched copy goes to DecodeDib without any transparency; only the other path passes
        // one on.
        return DecodeDib(header, *bits, usage == 1, p_.dc().palette);
    }
    return DecodeDib(*info, *bits, usage == 1, p_.dc().palette, transparency);
}

// at and size place the region data inside the record; the count in its header decides how many
// rectangles are read.
std::optional<Region> EmfPlayer::region(const Record& r, std::uint64_t at, std::uint64_t size) {
    const auto data = r.part(at, size);
    if (!data) return std::nullopt;
    ByteReader reader(*data);
    const auto head = reader.read<RegionHeader>();
    // The count is checked against the data before anything is made for it.
    if (!head || !(CheckedSize(head->count) * sizeof(RectL)).fitsIn(reader.remaining())) return std::nullopt;
    Region out;
    out.rects.reserve(head->count);
    for (std::uint32_t k = 0; k < head->count; ++k) {
        const auto rect = reader.read<RectL>();
        if (!rect) return std::nullopt;
        // Coordinates become doubles unchanged; right and bottom are passed as stored.
        out.rects.push_back({double(rect->left), double(rect->top), double(rect->right), double(rect->bottom)});
    }
    return out;
}

// Fields 7 and 8 are the reference point, 9 the number of characters, 10 the string's offset, 11
// the options, 12 to 15 a rectangle, 16 the advances' offset. False only when the fields or a
// non-empty string lie outside the record.
bool EmfPlayer::text(const Record& r, bool wide) {
    const auto f = r.fields<17>();
    if (!f) return false;
    const double x = f->i(7), y = f->i(8);
    const std::uint32_t count = f->u(9), offString = f->u(10), options = f->u(11);
    double rect[4] = {double(f->i(12)), double(f->i(13)), double(f->i(14)), double(f->i(15))};
    const std::uint32_t offDx = f->u(16);
    constexpr std::uint32_t kGlyphIndexes = 0x10, kPdy = 0x2000;
    // Wide strings take 2 bytes per character, others 1.
    const auto string = r.part(offString, std::uint64_t(count) * (wide ? 2 : 1));
    // An empty string whose place is outside the record is nothing to draw, not damage; any other
    // miss stops playing.
    if (!string) return count == 0;
    // Glyph indexes of a font we do not have: nothing to draw them with.
    if (options & kGlyphIndexes) return true;
    const std::string utf8 = wide ? Utf8FromUtf16(*string) : Utf8FromAnsi(*string);
    std::vector<double> dx;
    // With vertical advances too, each code unit has a pair; the vertical one is not used.
    const std::uint64_t perChar = (options & kPdy) ? 2 : 1;
    // Advances are read only when an offset is given; advances outside the record leave dx empty
    // instead of failing the record.
    if (offDx != 0 && count > 0) {
        if (const auto advances = r.part(offDx, std::uint64_t(count) * 4 * perChar)) {
            dx.reserve(count);
            // With vertical advances each step reads the horizontal one and skips the next 4
            // bytes; 3 characters then need 24 bytes and give 3 advances.
            for (ByteReader reader(*advances); const auto advance = reader.i32le(); reader.skip(4 * (perChar - 1)))
                dx.push_back(*advance);
        }
    }
    // Advances belong to code units; surrogate pairs and skipped characters break the pairing.
    if (!dx.empty() && std::size_t(g_utf8_strlen(utf8.c_str(), gssize(utf8.size()))) != dx.size()) dx.clear();
    // The rectangle is passed only when options has a bit of mask 6 set and the rectangle is
    // non-degenerate in both directions.
    const bool hasRect = (options & 6) && rect[0] != rect[2] && rect[1] != rect[3];
    // dx is passed empty when no usable advances were found.
    p_.text({x, y}, utf8, dx, options, hasRect ? rect : nullptr);
    return true;
}

// Returns false only when a record's needed fields or data lie outside it, or its angles are not
// finite; unknown types, missing objects and undecodable bitmaps are skipped with true, so playing
// goes on.
bool EmfPlayer::record(std::uint32_t type, const Record& r) {
    DcState& dc = p_.dc();
    switch (type) {
        case EMR_POLYBEZIER:
        case EMR_POLYGON:
        case EMR_POLYLINE:
        case EMR_POLYBEZIERTO:
        case EMR_POLYLINETO:
        case EMR_POLYBEZIER16:
        case EMR_POLYGON16:
        case EMR_POLYLINE16:
        case EMR_POLYBEZIERTO16:
        case EMR_POLYLINETO16: {
            // The 16-bit forms (85 to 89) are in the same order as 2 to 6, so subtraction maps
            // each back: POLYLINE16 (87) gives 87 - 85 + 2 = 4, POLYLINE.
            const bool small = type >= EMR_POLYBEZIER16;
            const std::uint32_t kind = small ? type - EMR_POLYBEZIER16 + EMR_POLYBEZIER : type;
            // Field 4 is the point count; the points start at byte 28, after type, size, a
            // four-word rectangle and the count.
            const auto f = r.fields<5>();
            if (!f) return false;
            const auto pts = points(r, 28, f->u(4), small);
            if (!pts) return false;
            if (kind == EMR_POLYBEZIER) p_.polyBezier(*pts, false);
            if (kind == EMR_POLYBEZIERTO) p_.polyBezier(*pts, true);
            if (kind == EMR_POLYGON) p_.polygon(*pts);
            if (kind == EMR_POLYLINE) p_.polyline(*pts, false);
            if (kind == EMR_POLYLINETO) p_.polyline(*pts, true);
            break;
        }
        case EMR_POLYPOLYLINE:
        case EMR_POLYPOLYGON:
        case EMR_POLYPOLYLINE16:
        case EMR_POLYPOLYGON16: {
            // Figures with 16-bit points are types 90 and 91, the only ones at or above
            // POLYPOLYLINE16.
            const auto poly = polyPoly(r, type >= EMR_POLYPOLYLINE16);
            if (!poly) return false;
            if (type == EMR_POLYPOLYGON || type == EMR_POLYPOLYGON16)
                p_.polyPolygon(poly->points, poly->counts);
            else
                p_.polyPolyline(poly->points, poly->counts);
            break;
        }
        case EMR_SETWINDOWEXTEX:
        case EMR_SETWINDOWORGEX:
        case EMR_SETVIEWPORTEXTEX:
        case EMR_SETVIEWPORTORGEX: {
            const auto f = r.fields<2>();
            if (!f) return false;
            // Extent and origin records alike carry a signed x then y.
            const double x = f->i(0), y = f->i(1);
            if (type == EMR_SETWINDOWEXTEX) p_.setWindowExt(x, y);
            if (type == EMR_SETVIEWPORTEXTEX) p_.setViewportExt(x, y);
            // Origins are written straight into the context and the player is then told the
            // mapping changed; extents go through the player's own setters.
            if (type == EMR_SETWINDOWORGEX) dc.winOrgX = x, dc.winOrgY = y, p_.mappingChanged();
            if (type == EMR_SETVIEWPORTORGEX) dc.vpOrgX = x, dc.vpOrgY = y, p_.mappingChanged();
            break;
        }
        case EMR_SETPIXELV: {
            const auto f = r.fields<3>();
            if (!f) return false;
            p_.setPixel({double(f->i(0)), double(f->i(1))}, f->u(2));
            break;
        }
        case EMR_SETMAPMODE:
        case EMR_SETBKMODE:
        case EMR_SETPOLYFILLMODE:
        case EMR_SETROP2:
        case EMR_SETTEXTALIGN:
        case EMR_SETTEXTCOLOR:
        case EMR_SETBKCOLOR:
        case EMR_SETARCDIRECTION:
        case EMR_SETMITERLIMIT:
        case EMR_SELECTCLIPPATH: {
            // Each type in this group has one 32-bit value as its only field.
            const auto f = r.fields<1>();
            if (!f) return false;
            const std::uint32_t value = f->u(0);
            if (type == EMR_SETMAPMODE) p_.setMapMode(int(value));
            if (type == EMR_SETBKMODE) dc.backMode = int(value);
            if (type == EMR_SETPOLYFILLMODE) dc.polyFillMode = int(value);
            if (type == EMR_SETROP2) dc.rop2 = int(value);
            if (type == EMR_SETTEXTALIGN) dc.textAlign = value;
            if (type == EMR_SETTEXTCOLOR) dc.textColour = value;
            if (type == EMR_SETBKCOLOR) dc.backColour = value;
            // Only the value 2 sets clockwise; every other value clears it.
            if (type == EMR_SETARCDIRECTION) dc.clockwise = value == 2;
            if (type == EMR_SETMITERLIMIT) dc.miterLimit = value;
            if (type == EMR_SELECTCLIPPATH) p_.selectClipPath(int(value));
            break;
        }
        case EMR_MOVETOEX:
        case EMR_LINETO: {
            const auto f = r.fields<2>();
            if (!f) return false;
            const Point to{double(f->i(0)), double(f->i(1))};
            if (type == EMR_MOVETOEX)
                p_.moveTo(to);
            else
                p_.lineTo(to);
            break;
        }
        case EMR_EXCLUDECLIPRECT:
        case EMR_INTERSECTCLIPRECT:
        case EMR_ELLIPSE:
        case EMR_RECTANGLE: {
            const auto f = r.fields<4>();
            if (!f) return false;
            // left, top, right and bottom, each signed.
            const double l = f->i(0), t = f->i(1), rt = f->i(2), b = f->i(3);
            if (type == EMR_EXCLUDECLIPRECT) p_.excludeClipRect(l, t, rt, b);
            if (type == EMR_INTERSECTCLIPRECT) p_.intersectClipRect(l, t, rt, b);
            if (type == EMR_ELLIPSE) p_.ellipse(l, t, rt, b);
            if (type == EMR_RECTANGLE) p_.rectangle(l, t, rt, b);
            break;
        }
        case EMR_ROUNDRECT: {
            const auto f = r.fields<6>();
            if (!f) return false;
            p_.roundRect(f->i(0), f->i(1), f->i(2), f->i(3), f->i(4), f->i(5));
            break;
        }
        case EMR_ARC:
        case EMR_CHORD:
        case EMR_PIE:
        case EMR_ARCTO: {
            const auto f = r.fields<8>();
            if (!f) return false;
            // Fields 0 to 3 are the bounding box; 4-5 and 6-7 are the start and end points.
            const Point start{double(f->i(4)), double(f->i(5))}, end{double(f->i(6)), double(f->i(7))};
            const auto kind = type == EMR_ARC     ? Player::ArcKind::Arc
                              : type == EMR_CHORD ? Player::ArcKind::Chord
                              : type == EMR_PIE   ? Player::ArcKind::Pie
                                                  : Player::ArcKind::ArcTo;
            // ArcTo falls to the last branch, the only type of this case left after the three
            // tests.
            p_.arc(kind, f->i(0), f->i(1), f->i(2), f->i(3), start, end);
            break;
        }
        case EMR_ANGLEARC: {
            const auto f = r.fields<5>();
            if (!f) return false;
            // Fields 0 and 1 are the centre and 2 an unsigned value; fields 3 and 4 are read as
            // float bits.
            const double start = f->f(3), sweep = f->f(4);
            // Angles that are not numbers are damage, as a short record is: playing stops.
            if (!std::isfinite(start) || !std::isfinite(sweep)) return false;
            p_.angleArc({double(f->i(0)), double(f->i(1))}, f->u(2), start, sweep);
            break;
        }
        case EMR_SCALEVIEWPORTEXTEX:
        case EMR_SCALEWINDOWEXTEX: {
            const auto f = r.fields<4>();
            if (!f) return false;
            // Numerators and denominators go to the player as doubles exactly as stored, zero
            // included.
            const double xNum = f->i(0), xDen = f->i(1), yNum = f->i(2), yDen = f->i(3);
            if (type == EMR_SCALEVIEWPORTEXTEX)
                p_.scaleViewportExt(xNum, xDen, yNum, yDen);
            else
                p_.scaleWindowExt(xNum, xDen, yNum, yDen);
            break;
        }
        case EMR_SAVEDC:
            // Reads no fields, so even an 8-byte SAVEDC record plays.
            p_.saveDc();
            break;
        case EMR_RESTOREDC: {
            const auto f = r.fields<1>();
            if (!f) return false;
            // The signed value is passed on as stored, negative values included.
            p_.restoreDc(f->i(0));
            break;
        }
        case EMR_SETWORLDTRANSFORM:
        case EMR_MODIFYWORLDTRANSFORM: {
            // The matrix, and for a modification how it applies; setting always replaces.
            const auto matrix = r.fields<6>();
            // A modification needs a seventh field, the mode, after the six matrix words; setting
            // needs only six.
            const auto withMode = type == EMR_MODIFYWORLDTRANSFORM ? r.fields<7>() : std::nullopt;
            if (!matrix || (type == EMR_MODIFYWORLDTRANSFORM && !withMode)) return false;
            float e[6];
            // The six floats go to cairo_matrix_init in stored order, as xx, yx, xy, yy, x0, y0.
            for (std::size_t k = 0; k < 6; ++k) e[k] = matrix->f(k);
            // A transform of infinities or NaNs is not taken.
            if (!std::all_of(std::begin(e), std::end(e), [](float v) { return std::isfinite(v); })) break;
            cairo_matrix_t m;
            cairo_matrix_init(&m, e[0], e[1], e[2], e[3], e[4], e[5]);
            // Setting has no mode word and acts as mode 4, a replacement; a mode other than 1 to 4
            // leaves the world transform as it was.
            const std::uint32_t mode = withMode ? withMode->u(6) : 4;
            cairo_matrix_t result = dc.world;
            // Mode 1 resets to identity and ignores the record's matrix.
            if (mode == 1) cairo_matrix_init_identity(&result);
            // cairo_matrix_multiply applies its second argument first, then its third: mode 2 puts
            // the record's matrix before the current one, mode 3 after it.
            if (mode == 2) cairo_matrix_multiply(&result, &m, &dc.world);
            if (mode == 3) cairo_matrix_multiply(&result, &dc.world, &m);
            if (mode == 4) result = m;
            dc.world = result;
            p_.mappingChanged();
            break;
        }
        case EMR_SELECTOBJECT:
        case EMR_SELECTPALETTE: {
            const auto f = r.fields<1>();
            if (!f) return false;
            const std::uint32_t index = f->u(0);
            // Stock objects bypass the table: index 0x80000005 selects stock 5.
            if (index & kStockFlag) {
                selectStock(index & ~kStockFlag);
                break;
            }
            // An unknown or deleted index leaves the selection as it was; the object's kind
            // decides the one context field that changes.
            const Object* object = slot(index);
            if (!object) break;
            if (auto* pen = std::get_if<Pen>(object)) dc.pen = *pen;
            if (auto* brush = std::get_if<Brush>(object)) dc.brush = *brush;
            if (auto* font = std::get_if<Font>(object)) dc.font = *font;
            if (auto* palette = std::get_if<Palette>(object)) dc.palette = *palette;
            break;
        }
        case EMR_DELETEOBJECT: {
            const auto f = r.fields<1>();
            if (!f) return false;
            // Only an existing object is cleared; the empty slot may then be filled by a later
            // create.
            if (Object* o = slot(f->u(0))) *o = std::monostate{};
            break;
        }
        case EMR_CREATEPEN: {
            const auto f = r.fields<5>();
            if (!f) return false;
            Pen pen;
            // Field 0 is the slot, 1 the style, 2 the width, 4 the colour; field 3 is not read.
            // The width's sign is dropped.
            pen.style = f->u(1);
            pen.width = std::fabs(double(f->i(2)));
            pen.colour = f->u(4);
            create(f->u(0), std::move(pen));
            break;
        }
        case EMR_EXTCREATEPEN: {
            // The pattern bitmap's place (fields 1 to 4) is not read: pens draw in their colour.
            const auto f = r.fields<11>();
            if (!f) return false;
            Pen pen;
            pen.style = f->u(5);
            const std::uint32_t width = f->u(6), brushStyle = f->u(7), entries = f->u(10);
            pen.colour = f->u(8);
            // Cosmetic pens are one pixel wide whatever the mapping.
            pen.width = (pen.style & PS_GEOMETRIC) ? double(width) : 0;
            // A null brush style replaces the line-style bits with PS_NULL and keeps the other
            // style bits.
            if (brushStyle == BS_NULL) pen.style = (pen.style & ~std::uint32_t(PS_STYLE_MASK)) | PS_NULL;
            if ((pen.style & PS_STYLE_MASK) == PS_USERSTYLE) {
                // Dashes running past the record fail it; 3 entries need bytes 52 to 63.
                const auto dashes = r.part(52, std::uint64_t(entries) * 4);
                if (!dashes) return false;
                // Dashes past the 64th are not kept.
                for (ByteReader reader(dashes->first(std::min<std::size_t>(entries, 64) * 4));
                     const auto dash = reader.u32le();)
                    pen.userDashes.push_back(*dash);
            }
            create(f->u(0), std::move(pen));
            break;
        }
        case EMR_CREATEBRUSHINDIRECT: {
            const auto f = r.fields<4>();
            if (!f) return false;
            Brush brush;
            brush.style = f->u(1);
            brush.colour = f->u(2);
            brush.hatch = f->u(3);
            // Any other brush style becomes solid, keeping the stored colour.
            if (brush.style != BS_SOLID && brush.style != BS_NULL && brush.style != BS_HATCHED) brush.style = BS_SOLID;
            create(f->u(0), std::move(brush));
            break;
        }
        case EMR_CREATEMONOBRUSH:
        case EMR_CREATEDIBPATTERNBRUSHPT: {
            const auto f = r.fields<6>();
            if (!f) return false;
            Brush brush;
            brush.style = BS_DIBPATTERN;
            // Field 1 is the usage and 2 to 5 place the info and bits; a bitmap that does not
            // decode still creates a solid brush of colour 0, so the slot is filled.
            if (auto bitmap = dib(r, f->u(2), f->u(3), f->u(4), f->u(5), f->u(1)))
                brush.pattern = std::move(*bitmap);
            else
                brush.style = BS_SOLID, brush.colour = 0;
            create(f->u(0), std::move(brush));
            break;
        }
        case EMR_EXTCREATEFONTINDIRECTW: {
            const auto f = r.fields<6>();
            // Four flag bytes at byte 32: italic, underline, strike-out, char set; then 64 bytes
            // of face name at byte 40.
            const auto flags = r.part(32, 4);
            const auto face = r.part(40, 64);
            if (!f || !flags || !face) return false;
            Font font;
            font.height = f->i(1);
            font.width = f->i(2);
            font.escapement = f->i(3);
            font.weight = f->i(5);
            font.italic = (*flags)[0], font.underline = (*flags)[1], font.strikeOut = (*flags)[2],
            font.charSet = (*flags)[3];
            std::size_t length = 0;
            while (length < 32 && ((*face)[2 * length] || (*face)[2 * length + 1])) ++length;
            font.family = gdi::detail::FontFamilyFor(Utf8FromUtf16(face->subspan(0, 2 * length)));
            create(f->u(0), std::move(font));
            break;
        }
        case EMR_CREATEPALETTE: {
            // The palette's version, then its number of entries, then the entries.
            const auto f = r.fields<2>();
            if (!f) return false;
            // Field 1 holds the version in its low 16 bits and the count in its high 16:
            // 0x00100300 gives 16 entries.
            const std::uint16_t n = std::uint16_t(f->u(1) >> 16);
            // Entries start at byte 16, after type, size, the slot and that word; the count cannot
            // exceed 65535.
            const auto entries = r.part(16, std::uint64_t(n) * 4);
            if (!entries) return false;
            std::vector<Colour> colours;
            colours.reserve(n);
            // The top byte of each entry is dropped, keeping 24 bits of colour.
            for (ByteReader reader(*entries); const auto entry = reader.u32le();) colours.push_back(*entry & 0xFFFFFF);
            // The list is held through a shared pointer to const, so every copy of the Palette
            // refers to the same entries.
            create(f->u(0), Palette{std::make_shared<const std::vector<Colour>>(std::move(colours))});
            break;
        }
        case EMR_BEGINPATH:
            p_.beginPath();
            break;
        case EMR_ENDPATH:
            p_.endPath();
            break;
        case EMR_ABORTPATH:
            p_.abortPath();
            break;
        case EMR_CLOSEFIGURE:
            p_.closeFigure();
            break;
        case EMR_FILLPATH:
            p_.fillPath();
            break;
        case EMR_STROKEPATH:
            p_.strokePath();
            break;
        case EMR_STROKEANDFILLPATH:
            p_.strokeAndFillPath();
            break;
        case EMR_EXTSELECTCLIPRGN: {
            const auto f = r.fields<2>();
            if (!f) return false;
            // A size of 0 means no region data: only the mode reaches the player, with a null
            // region.
            const std::uint32_t size = f->u(0), mode = f->u(1);
            if (size == 0) {
                p_.selectClipRegion(nullptr, int(mode), false);
                break;
            }
            // The region data follows the two fields, at byte 16.
            const auto rgn = region(r, 16, size);
            if (!rgn) return false;
            p_.selectClipRegion(&*rgn, int(mode), false);
            break;
        }
        case EMR_FILLRGN:
        case EMR_PAINTRGN: {
            // Both start with the bounds and the region's size; filling names a brush after them.
            const auto f = r.fields<5>();
            // FILLRGN has a brush index in field 5, which moves its region data from byte 28 to
            // byte 32.
            const auto withBrush = type == EMR_FILLRGN ? r.fields<6>() : std::nullopt;
            if (!f || (type == EMR_FILLRGN && !withBrush)) return false;
            const auto rgn = region(r, type == EMR_FILLRGN ? 32 : 28, f->u(4));
            if (!rgn) return false;
            const Brush* brush = &dc.brush;
            Brush stock;
            if (withBrush) {
                const std::uint32_t brushIndex = withBrush->u(5);
                if (brushIndex & kStockFlag) {
                    // A stock brush is found by selecting it and then restoring the whole saved
                    // context, so filling leaves the selected brush as it was.
                    const DcState keep = dc;
                    selectStock(brushIndex & ~kStockFlag);
                    stock = dc.brush;
                    dc = keep;
                    brush = &stock;
                } else {
                    const Object* object = slot(brushIndex);
                    // A missing object, or one that is not a brush, leaves brush null and nothing
                    // is filled.
                    brush = object ? std::get_if<Brush>(object) : nullptr;
                }
            }
            if (brush) p_.fillRegion(*rgn, *brush, false);
            break;
        }
        case EMR_BITBLT:
        case EMR_STRETCHBLT: {
            // A stretch-blit is a blit with the source's size after it.
            const auto f = r.fields<23>();
            const auto stretch = type == EMR_STRETCHBLT ? r.fields<25>() : std::nullopt;
            if (!f || (type == EMR_STRETCHBLT && !stretch)) return false;
            // Fields 4 to 7 are the destination, 8 the raster operation, 9 and 10 the source
            // origin, 18 the usage, 19 to 22 the bitmap's info and bits; the fields between are
            // not read.
            const double x = f->i(4), y = f->i(5), cx = f->i(6), cy = f->i(7);
            const std::uint32_t rop = f->u(8);
            double xs = f->i(9), ys = f->i(10);
            const std::uint32_t usage = f->u(18), offBmi = f->u(19), cbBmi = f->u(20), offBits = f->u(21),
                                cbBits = f->u(22);
            // A plain blit has no source size of its own, so the destination's is used.
            const double cxs = stretch ? stretch->i(23) : cx, cys = stretch ? stretch->i(24) : cy;
            // No bitmap info means no source: the rectangle is played as a pattern blit with the
            // raster operation.
            if (cbBmi == 0) {
                p_.patBlt(x, y, cx, cy, rop);
                break;
            }
            const auto bitmap = dib(r, offBmi, cbBmi, offBits, cbBits, usage);
            // A bitmap that does not decode skips the record; playing goes on.
            if (!bitmap) break;
            // The stored bits are the source rectangle's when its place does not lie inside them.
            if (xs < 0 || ys < 0 || xs + cxs > bitmap->width || ys + cys > bitmap->height) xs = ys = 0;
            p_.bitmap(&*bitmap, x, y, cx, cy, xs, ys, cxs, cys, rop);
            break;
        }
        case EMR_ALPHABLEND:
        case EMR_TRANSPARENTBLT: {
            // The stretch-blit layout; the raster operation's place holds the blend (operation,
            // flags, constant alpha, whether the source has alpha) or the transparent colour.
            const auto f = r.fields<25>();
            if (!f) return false;
            const double x = f->i(4), y = f->i(5), cx = f->i(6), cy = f->i(7);
            const std::uint32_t blend = f->u(8);
            double xs = f->i(9), ys = f->i(10);
            const std::uint32_t usage = f->u(18), offBmi = f->u(19), cbBmi = f->u(20), offBits = f->u(21),
                                cbBits = f->u(22);
            // Both types use the stretch layout, with the source size in fields 23 and 24.
            const double cxs = f->i(23), cys = f->i(24);
            DibTransparency transparency;
            double opacity = 1;
            if (type == EMR_ALPHABLEND) {
                // Bits 16 to 23 of the word are the constant alpha and bit 24 the source-alpha
                // flag: 0x01800000 gives 128 / 255, about 0.5, with source alpha.
                opacity = double((blend >> 16) & 0xFF) / 255;
                if ((blend >> 24) & 1) transparency.mode = DibTransparency::SourceAlpha;
            } else {
                // The whole word is the colour to leave transparent.
                transparency = {DibTransparency::ColourKey, blend};
            }
            const auto bitmap = dib(r, offBmi, cbBmi, offBits, cbBits, usage, -1, transparency);
            if (!bitmap) break;
            if (xs < 0 || ys < 0 || xs + cxs > bitmap->width || ys + cys > bitmap->height) xs = ys = 0;
            // A fixed raster operation is passed, since the word in its place held the blend or
            // colour.
            p_.bitmap(&*bitmap, x, y, cx, cy, xs, ys, cxs, cys, 0x00CC0020, opacity);
            break;
        }
        case EMR_STRETCHDIBITS: {
            const auto f = r.fields<18>();
            if (!f) return false;
            // Fields 4 and 5 are the destination point, 6 and 7 the source origin with y from the
            // bottom, 8 and 9 the source size, 16 and 17 the destination size.
            const double x = f->i(4), y = f->i(5), xs = f->i(6), ysBottom = f->i(7), cxs = f->i(8), cys = f->i(9);
            const std::uint32_t offBmi = f->u(10), cbBmi = f->u(11), offBits = f->u(12), cbBits = f->u(13),
                                usage = f->u(14), rop = f->u(15);
            const double cx = f->i(16), cy = f->i(17);
            const auto bitmap = dib(r, offBmi, cbBmi, offBits, cbBits, usage);
            if (!bitmap) break;
            // For bottom-up bitmaps a y counted from the bottom becomes a top-based row: height
            // 100, ysBottom 10 and cys 20 give ys = 70.
            const double ys = bitmap->bottomUp ? bitmap->height - ysBottom - cys : ysBottom;
            p_.bitmap(&*bitmap, x, y, cx, cy, xs, ys, cxs, cys, rop);
            break;
        }
        case EMR_SETDIBITSTODEVICE: {
            const auto f = r.fields<17>();
            if (!f) return false;
            const double x = f->i(4), y = f->i(5), xs = f->i(6), ysBottom = f->i(7), cxs = f->i(8), cys = f->i(9);
            const std::uint32_t offBmi = f->u(10), cbBmi = f->u(11), offBits = f->u(12), cbBits = f->u(13),
                                usage = f->u(14), startScan = f->u(15), scans = f->u(16);
            const auto bitmap = dib(r, offBmi, cbBmi, offBits, cbBits, usage, scans);
            if (!bitmap) break;
            // The source y is made relative to the stored band first: a band of height 50,
            // ysBottom 30, startScan 20 and cys 10 give ys = 50 - 10 - 10 = 30 for bottom-up rows.
            const double ys = bitmap->bottomUp ? bitmap->height - (ysBottom - startScan) - cys : ysBottom - startScan;
            // No stretch: the source size serves as the destination size.
            p_.bitmap(&*bitmap, x, y, cxs, cys, xs, ys, cxs, cys, 0x00CC0020);
            break;
        }
        case EMR_EXTTEXTOUTA:
        case EMR_EXTTEXTOUTW:
            // text's result is the record's: false only for damage.
            return text(r, type == EMR_EXTTEXTOUTW);
        default:
            break;  // comments (EMF+ among them), colour management, unknown records: skipped
    }
    return true;
}

}  // namespace

// A buffer whose first record is not a header carrying the signature gives false without noting
// damage; once both match, the format is set to Emf even if later checks fail.
bool ReadEmfFrame(std::span<const std::uint8_t> bytes, FrameInfo& info) {
    const auto type = ReadAt<LE32>(bytes, 0);
    const auto size = ReadAt<LE32>(bytes, 4);
    const auto signature = ReadAt<LE32>(bytes, 40);
    if (!type || *type != EMR_HEADER || !size || !signature || *signature != kSignature) return false;
    info.frame.format = MetafileFormat::Emf;
    // A declared size past the buffer means the header is cut short.
    if (*size < kHeaderBytes || *size > bytes.size()) {
        NoteDamaged("EMF", *size < kHeaderBytes ? "header too short" : "header cut short");
        return false;
    }
    const auto header = ReadAt<EmfHeader>(bytes, 0);
    if (!header) return false;
    // Widening to 64 bits keeps right - left + 1 from overflowing for extreme stored values.
    auto i32 = [](const LEi32& field) { return std::int64_t(std::int32_t(field)); };
    double deviceX = double(i32(header->device[0])), deviceY = double(i32(header->device[1]));
    double mmX = double(i32(header->millimetres[0])), mmY = double(i32(header->millimetres[1]));
    // Any non-positive reference size falls back to 96 pixels per 25.4 mm, which is 96 per inch.
    if (deviceX <= 0 || deviceY <= 0 || mmX <= 0 || mmY <= 0) deviceX = deviceY = 96, mmX = mmY = 25.4;
    // HIMETRIC per device unit.
    const double ux = mmX * 100 / deviceX, uy = mmY * 100 / deviceY;
    // Frame and bounds include their right and bottom edges.
    const auto& frame = header->frame;
    // Frame 0, 0, 999, 499 gives 1000 x 500 HIMETRIC.
    std::int64_t left = i32(frame[0]), top = i32(frame[1]), width = i32(frame[2]) - left + 1,
                 height = i32(frame[3]) - top + 1;
    // A frame of one unit or less in either direction, inverted ones included, counts as missing.
    if (width <= 1 || height <= 1) {
        // No frame: the bounds in device units stand in.
        const auto& bounds = header->bounds;
        // Bounds 0 to 99 at 96 pixels per 25.4 mm: ux = 2540 / 96, about 26.46, so width is about
        // 2646 HIMETRIC.
        left = std::llround(double(i32(bounds[0])) * ux), top = std::llround(double(i32(bounds[1])) * uy);
        width = std::llround(double(i32(bounds[2]) - i32(bounds[0]) + 1) * ux);
        height = std::llround(double(i32(bounds[3]) - i32(bounds[1]) + 1) * uy);
    }
    if (width <= 0 || height <= 0) {
        NoteDamaged("EMF", "the frame is empty");
        return false;
    }
    if (width > INT32_MAX || height > INT32_MAX) {
        NoteDamaged("EMF", "the frame is too large");
        return false;
    }
    info.frame.widthHimetric = std::int32_t(width);
    info.frame.heightHimetric = std::int32_t(height);
    // A device point (x, y) maps to (ux x - left, uy y - top), the frame's origin being in
    // HIMETRIC.
    cairo_matrix_init(&info.deviceToFrame, ux, 0, 0, uy, -double(left), -double(top));
    // 1920 pixels over 508 mm give 96 per inch.
    info.devicePerInchX = deviceX / mmX * 25.4;
    info.devicePerInchY = deviceY / mmY * 25.4;
    // Records begin after the header record, at its declared size.
    info.recordsAt = *size;
    // PlayEmf sizes the object table by this count, so indexes at or above it are ignored by slot.
    info.objectSlots = header->handles;
    return true;
}

// The font family and the table's size are set before any record; records then play in order until
// EOF, a bad head, a record past the buffer's end or a damaged record.
void PlayEmf(std::span<const std::uint8_t> bytes, const FrameInfo& info, Player& player) {
    player.dc().font.family = "Sans";
    player.objects().resize(info.objectSlots);
    EmfPlayer emf(player);
    ByteReader reader(bytes);
    // A record start past the buffer plays nothing.
    if (!reader.seek(info.recordsAt)) return;
    while (true) {
        const auto head = reader.peek<RecordHead>();
        // The EOF record ends playing without reaching EmfPlayer.
        if (!head || head->size < 8 || head->size % 4 != 0 || head->type == EMR_EOF) break;
        // take consumes the whole declared size, so the next head is read right after this record,
        // whatever its handler read.
        const auto record = reader.take(head->size);
        if (!record || !emf.record(head->type, Record(*record))) break;
    }
}

}  // namespace tessary::platform::metafile
