// Enhanced metafile records: 32-bit fields, sizes in bytes, objects at explicit table indexes.
#include <glib.h>

#include <algorithm>
#include <bit>
#include <cmath>

#include "platform/byte_reader.h"
#include "platform/checked_size.h"
#include "platform/load_error.h"
#include "platform/metafile_player.h"

namespace tessary::platform::metafile {

namespace {

// Compared with the 32-bit value at byte 40 of the first record in ReadEmfFrame; a mismatch means
// the bytes are not taken as an enhanced metafile.
constexpr std::uint32_t kSignature = 0x464D4520;  // " EMF"
// ReadEmfFrame reads header fields up to the device and millimetre sizes at bytes 72 to 87, so a
// header record shorter than 88 bytes is rejected as damaged.
constexpr std::uint32_t kHeaderBytes = 88;

// Record type codes as read from each record's first 32-bit field. Types not listed here fall to
// the default case of EmfPlayer::record and are skipped. The 16-bit point variants 85 to 89 run in
// the same order as 2 to 6, which the polyline case relies on.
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

// The high bit of an object index marks a stock object, and the remaining bits pick it in
// selectStock. For example, 0x80000005 selects stock object 5, the null brush.
constexpr std::uint32_t kStockFlag = 0x80000000;

// One record's bytes (from its type field on): 32-bit field k counts from the first parameter.
class Record {
public:
    // The record keeps only a view of the file bytes, so those bytes must outlive it.
    explicit Record(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    std::span<const std::uint8_t> bytes() const { return bytes_; }
    // Parameters start at byte 8, after the type and size fields, so u(4) reads bytes 24 to 27. A
    // read past the end clears ok and yields 0. Callers can therefore read several fields and test
    // ok once.
    std::uint32_t u(std::size_t k) {
        const auto v = ReadAt<LE32>(bytes_, 8 + 4 * std::uint64_t(k));
        if (!v) ok = false;
        return v ? std::uint32_t(*v) : 0;
    }
    // Reinterprets the same 32 bits as signed, so 0xFFFFFFFF gives -1.
    std::int32_t i(std::size_t k) { return std::int32_t(u(k)); }
    // The field's bits are taken as an IEEE single. A NaN or infinity clears ok but is still
    // returned, so callers must check ok before using the value.
    double f(std::size_t k) {
        const float v = std::bit_cast<float>(u(k));
        if (!std::isfinite(v)) ok = false;
        return v;
    }
    // `count` bytes at `offset` of the record, or nothing when they are not all inside it.
    std::optional<std::span<const std::uint8_t>> part(std::uint64_t offset, std::uint64_t count) const {
        // Offsets here count from the record's type field, unlike u(k), which skips the 8-byte
        // type and size. The end offset is formed through CheckedSize before it is compared with
        // the record length.
        if (!(CheckedSize(offset) + count).fitsIn(bytes_.size())) return std::nullopt;
        return bytes_.subspan(std::size_t(offset), std::size_t(count));
    }
    // Stays false once any read fails. record() returns it, so a failed read ends playback in
    // PlayEmf. Only the world-transform case sets it back to true.
    bool ok = true;

private:
    std::span<const std::uint8_t> bytes_;
};

// Turns one record at a time into calls on Player, reading and writing the DC state and object
// table that Player holds across records.
class EmfPlayer {
public:
    // Holds a reference, so the Player must outlive this object.
    explicit EmfPlayer(Player& player) : p_(player) {}
    bool record(std::uint32_t type, Record& r);

private:
    // Index 0 never names a slot, and indexes at or past the table size are refused. PlayEmf sizes
    // the table from the header's object count. Without forCreate, an empty slot also gives null,
    // so selecting or deleting an unused index does nothing, while create may fill it.
    Object* slot(std::uint32_t index, bool forCreate = false) {
        auto& table = p_.objects();
        if (index == 0 || index >= table.size()) return nullptr;
        if (!forCreate && std::holds_alternative<std::monostate>(table[index])) return nullptr;
        return &table[index];
    }
    // An object for a refused index is dropped without error. An object already at the index is
    // replaced.
    void create(std::uint32_t index, Object&& object) {
        if (Object* o = slot(index, true)) *o = std::move(object);
    }
    void selectStock(std::uint32_t which);
    bool points(Record& r, std::size_t fromByte, std::uint64_t count, bool small, std::vector<Point>& out);
    bool polyPoly(Record& r, bool small, std::vector<Point>& points, std::vector<std::uint32_t>& counts);
    std::optional<Bitmap> dib(Record& r, std::uint32_t offBmi, std::uint32_t cbBmi, std::uint32_t offBits,
                              std::uint32_t cbBits, std::uint32_t usage, std::int64_t scans = -1,
                              DibTransparency transparency = {});
    std::optional<Region> region(Record& r, std::uint64_t at, std::uint64_t size);
    bool text(Record& r, bool wide);

    Player& p_;
};

// Maps stock numbers to DC values. 0 to 4 give solid brushes from the grey table, 5 the null brush
// and 18 a white solid brush. 6, 7 and 19, and 8 set pens, the font numbers reset to a default
// Sans font, and 15 empties the palette. Any other number, such as 9 or 20, changes nothing.
void EmfPlayer::selectStock(std::uint32_t which) {
    DcState& dc = p_.dc();
    // Indexed directly by the stock number, which the test below keeps between 0 and 4.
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

// Points are pairs of 16-bit values (4 bytes each) when small is set, or of 32-bit values (8 bytes
// each) otherwise. The whole array is checked against the record first, which is why the reads in
// the loop are dereferenced without tests. For example, 3 small points from byte 28 need 40 bytes.
// On failure, out is left untouched.
bool EmfPlayer::points(Record& r, std::size_t fromByte, std::uint64_t count, bool small, std::vector<Point>& out) {
    const std::uint64_t size = small ? 4 : 8;
    if (!(CheckedSize(fromByte) + CheckedSize(count) * size).fitsIn(r.bytes().size())) return false;
    // After this, out holds exactly count points, whatever it held before.
    out.resize(std::size_t(count));
    const auto bytes = r.bytes();
    for (std::size_t k = 0; k < count; ++k) {
        const std::size_t at = fromByte + k * std::size_t(size);
        if (small)
            out[k] = {double(std::int16_t(*ReadAt<LE16>(bytes, at))),
                      double(std::int16_t(*ReadAt<LE16>(bytes, at + 2)))};
        else
            out[k] = {double(std::int32_t(*ReadAt<LE32>(bytes, at))),
                      double(std::int32_t(*ReadAt<LE32>(bytes, at + 4)))};
    }
    return true;
}

// Field 4 is the number of polygons and field 5 the total number of points. The per-polygon counts
// start at byte 32, and the points follow them. For example, 2 polygons with 7 32-bit points need
// 32 + 8 + 56 = 96 bytes, with the points starting at byte 40.
bool EmfPlayer::polyPoly(Record& r, bool small, std::vector<Point>& pts, std::vector<std::uint32_t>& counts) {
    const std::uint32_t polys = r.u(4), total = r.u(5);
    if (!r.ok) return false;
    // Both counts are checked against the record before anything is made for them.
    if (!(CheckedSize(32) + CheckedSize(polys) * 4 + CheckedSize(total) * (small ? 4 : 8)).fitsIn(r.bytes().size()))
        return false;
    // The resize happens only after the check above, so a huge polygon count cannot allocate more
    // than the record could hold.
    counts.resize(polys);
    std::uint64_t sum = 0;
    // The counts are summed in 64 bits. The record size limits the number of counts, so the sum
    // cannot wrap.
    for (std::size_t k = 0; k < polys; ++k) sum += counts[k] = r.u(6 + k);
    // Counts summing to more than the stated total are refused. A smaller sum is accepted.
    if (sum > total) return false;
    return points(r, 32 + std::size_t(polys) * 4, total, small, pts);
}

// The bitmap header and the bits are located by offset and size within the record, and either
// lying outside it fails the decode. usage == 1 is passed to DecodeDib as a flag, together with
// the current DC palette.
std::optional<Bitmap> EmfPlayer::dib(Record& r, std::uint32_t offBmi, std::uint32_t cbBmi, std::uint32_t offBits,
                                     std::uint32_t cbBits, std::uint32_t usage, std::int64_t scans,
                                     DibTransparency transparency) {
    const auto info = r.part(offBmi, cbBmi);
    const auto bits = r.part(offBits, cbBits);
    if (!info || !bits) return std::nullopt;
    if (scans >= 0) {
        // Only `scans` rows are stored: the header is told so.
        std::vector<std::uint8_t> header(info->begin(), info->end());
        const auto size = ReadAt<LE32>(header, 0);
        // The height is taken from byte 8 only for a header that declares at least 40 bytes. The
        // length test keeps the write to bytes 8 to 11 inside the copy.
        if (size && *size >= 40 && header.size() >= 12) {
            std::int32_t h = std::int32_t(*ReadAt<LE32>(header, 8));
            // The stored row count is capped at 32767, and the original height's sign is kept. For
            // example, a height of -100 with 20 scans becomes -20.
            const std::int32_t stored = std::int32_t(std::min<std::int64_t>(scans, 32767));
            h = h < 0 ? -stored : stored;
            // Writes h back into bytes 8 to 11, least significant byte first.
            for (int k = 0; k < 4; ++k) header[8 + std::size_t(k)] = std::uint8_t(std::uint32_t(h) >> (8 * k));
        }
        // This branch decodes with DecodeDib's default transparency.
        return DecodeDib(header, *bits, usage == 1, p_.dc().palette);
    }
    return DecodeDib(*info, *bits, usage == 1, p_.dc().palette, transparency);
}

// Region data is a 32-byte header whose 32-bit field at byte 8 gives the rectangle count. The
// rectangles follow it, each as four signed 32-bit values in 16 bytes. For example, 3 rectangles
// need 80 bytes. Only the count is read from the header.
std::optional<Region> EmfPlayer::region(Record& r, std::uint64_t at, std::uint64_t size) {
    const auto data = r.part(at, size);
    if (!data || data->size() < 32) return std::nullopt;
    const std::uint32_t count = *ReadAt<LE32>(*data, 8);
    if (!(CheckedSize(32) + CheckedSize(count) * 16).fitsIn(data->size())) return std::nullopt;
    Region out;
    // The reserve comes after the size check, so the count is already bounded by the data length.
    out.rects.reserve(count);
    for (std::size_t k = 0; k < count; ++k) {
        const std::size_t e = 32 + 16 * k;
        out.rects.push_back(
            {double(std::int32_t(*ReadAt<LE32>(*data, e))), double(std::int32_t(*ReadAt<LE32>(*data, e + 4))),
             double(std::int32_t(*ReadAt<LE32>(*data, e + 8))), double(std::int32_t(*ReadAt<LE32>(*data, e + 12)))});
    }
    return out;
}

// Fields 7 to 16 give the reference point, the character count, the string offset, the options, a
// rectangle and the offset of the advances. The two offsets count from the record's start.
bool EmfPlayer::text(Record& r, bool wide) {
    const double x = r.i(7), y = r.i(8);
    const std::uint32_t count = r.u(9), offString = r.u(10), options = r.u(11);
    double rect[4] = {double(r.i(12)), double(r.i(13)), double(r.i(14)), double(r.i(15))};
    const std::uint32_t offDx = r.u(16);
    if (!r.ok) return false;
    constexpr std::uint32_t kGlyphIndexes = 0x10, kPdy = 0x2000;
    // Wide strings use 2 bytes per code unit and narrow strings use 1.
    const auto string = r.part(offString, std::uint64_t(count) * (wide ? 2 : 1));
    // A string outside the record fails the record and stops playback, unless the count is 0. An
    // empty string is accepted and draws nothing.
    if (!string) return count == 0;
    // Glyph indexes of a font we do not have: nothing to draw them with.
    if (options & kGlyphIndexes) return true;
    // Converts the code units to UTF-8.
    const std::string utf8 = wide ? Utf8FromUtf16(*string) : Utf8FromAnsi(*string);
    std::vector<double> dx;
    // With the kPdy option, each horizontal advance is followed by a vertical one. The stride
    // doubles so that advance k is read at byte 8k, and only the horizontal values are kept.
    const std::uint64_t perChar = (options & kPdy) ? 2 : 1;
    if (offDx != 0 && count > 0) {
        // Advances that do not fit in the record leave dx empty, and the text is still drawn.
        if (const auto advances = r.part(offDx, std::uint64_t(count) * 4 * perChar)) {
            dx.resize(count);
            for (std::size_t k = 0; k < count; ++k) dx[k] = std::int32_t(*ReadAt<LE32>(*advances, 4 * perChar * k));
        }
    }
    // Advances belong to code units; surrogate pairs and skipped characters break the pairing.
    if (!dx.empty() && std::size_t(g_utf8_strlen(utf8.c_str(), gssize(utf8.size()))) != dx.size()) dx.clear();
    // Bits 0x2 and 0x4 of the options ask for the rectangle. A rectangle with zero width or height
    // is dropped, and nullptr is passed instead.
    const bool hasRect = (options & 6) && rect[0] != rect[2] && rect[1] != rect[3];
    // All option bits are passed on unchanged, not only the ones tested here.
    p_.text({x, y}, utf8, dx, options, hasRect ? rect : nullptr);
    return true;
}

// Returns false to end playback. Because r.ok is returned at the end, a short record in a case
// that never tests ok, such as the mode setters, still stores 0 and then stops playback.
bool EmfPlayer::record(std::uint32_t type, Record& r) {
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
            // All the 16-bit codes are numbered above the 32-bit ones in this group, so comparing
            // with the first of them tells the widths apart.
            const bool small = type >= EMR_POLYBEZIER16;
            // Maps a 16-bit code onto its 32-bit kind. For example, POLYLINE16 gives 87 - 85 + 2 =
            // 4, which is POLYLINE.
            const std::uint32_t kind = small ? type - EMR_POLYBEZIER16 + EMR_POLYBEZIER : type;
            // The count follows the 16-byte bounds rectangle, and the points start at byte 28.
            const std::uint32_t count = r.u(4);
            std::vector<Point> pts;
            if (!r.ok || !points(r, 28, count, small, pts)) return false;
            // The To variants differ from the others only by passing true.
            if (kind == EMR_POLYBEZIER) p_.polyBezier(pts, false);
            if (kind == EMR_POLYBEZIERTO) p_.polyBezier(pts, true);
            if (kind == EMR_POLYGON) p_.polygon(pts);
            if (kind == EMR_POLYLINE) p_.polyline(pts, false);
            if (kind == EMR_POLYLINETO) p_.polyline(pts, true);
            break;
        }
        case EMR_POLYPOLYLINE:
        case EMR_POLYPOLYGON:
        case EMR_POLYPOLYLINE16:
        case EMR_POLYPOLYGON16: {
            std::vector<Point> pts;
            std::vector<std::uint32_t> counts;
            if (!polyPoly(r, type >= EMR_POLYPOLYLINE16, pts, counts)) return false;
            // Both widths of polypolygon fill; the other two types are drawn as polylines.
            if (type == EMR_POLYPOLYGON || type == EMR_POLYPOLYGON16)
                p_.polyPolygon(pts, counts);
            else
                p_.polyPolyline(pts, counts);
            break;
        }
        case EMR_SETWINDOWEXTEX:
        case EMR_SETWINDOWORGEX:
        case EMR_SETVIEWPORTEXTEX:
        case EMR_SETVIEWPORTORGEX: {
            const double x = r.i(0), y = r.i(1);
            if (!r.ok) return false;
            if (type == EMR_SETWINDOWEXTEX) p_.setWindowExt(x, y);
            if (type == EMR_SETVIEWPORTEXTEX) p_.setViewportExt(x, y);
            // Origins are written straight into the DC before mappingChanged is called, so the
            // mapping is rebuilt from the new values. Extents go through Player's own setters
            // instead.
            if (type == EMR_SETWINDOWORGEX) dc.winOrgX = x, dc.winOrgY = y, p_.mappingChanged();
            if (type == EMR_SETVIEWPORTORGEX) dc.vpOrgX = x, dc.vpOrgY = y, p_.mappingChanged();
            break;
        }
        case EMR_SETPIXELV: {
            const double x = r.i(0), y = r.i(1);
            const Colour c = r.u(2);
            // A short record skips the pixel, and the ok returned below still stops playback.
            if (r.ok) p_.setPixel({x, y}, c);
            break;
        }
        case EMR_SETMAPMODE:
            // Modes and colours in these cases are stored as read, with no range check.
            p_.setMapMode(int(r.u(0)));
            break;
        case EMR_SETBKMODE:
            dc.backMode = int(r.u(0));
            break;
        case EMR_SETPOLYFILLMODE:
            dc.polyFillMode = int(r.u(0));
            break;
        case EMR_SETROP2:
            dc.rop2 = int(r.u(0));
            break;
        case EMR_SETTEXTALIGN:
            dc.textAlign = r.u(0);
            break;
        case EMR_SETTEXTCOLOR:
            dc.textColour = r.u(0);
            break;
        case EMR_SETBKCOLOR:
            dc.backColour = r.u(0);
            break;
        case EMR_SETARCDIRECTION:
            // The direction is clockwise only for the value 2; any other value clears it.
            dc.clockwise = r.u(0) == 2;
            break;
        case EMR_SETMITERLIMIT:
            dc.miterLimit = r.u(0);
            break;
        case EMR_MOVETOEX:
        case EMR_LINETO: {
            const double x = r.i(0), y = r.i(1);
            if (!r.ok) return false;
            if (type == EMR_MOVETOEX)
                p_.moveTo({x, y});
            else
                p_.lineTo({x, y});
            break;
        }
        case EMR_EXCLUDECLIPRECT:
        case EMR_INTERSECTCLIPRECT:
        case EMR_ELLIPSE:
        case EMR_RECTANGLE:
        case EMR_ROUNDRECT: {
            // Fields 0 to 3 are left, top, right and bottom. The corner size in fields 4 and 5 is
            // read only for ROUNDRECT.
            const double l = r.i(0), t = r.i(1), rt = r.i(2), b = r.i(3);
            if (!r.ok) return false;
            if (type == EMR_EXCLUDECLIPRECT) p_.excludeClipRect(l, t, rt, b);
            if (type == EMR_INTERSECTCLIPRECT) p_.intersectClipRect(l, t, rt, b);
            if (type == EMR_ELLIPSE) p_.ellipse(l, t, rt, b);
            if (type == EMR_RECTANGLE) p_.rectangle(l, t, rt, b);
            if (type == EMR_ROUNDRECT) {
                const double w = r.i(4), h = r.i(5);
                if (!r.ok) return false;
                p_.roundRect(l, t, rt, b, w, h);
            }
            break;
        }
        case EMR_ARC:
        case EMR_CHORD:
        case EMR_PIE:
        case EMR_ARCTO: {
            const double l = r.i(0), t = r.i(1), rt = r.i(2), b = r.i(3);
            // Fields 4 to 7 are the start and end points that bound the arc.
            const Point start{double(r.i(4)), double(r.i(5))}, end{double(r.i(6)), double(r.i(7))};
            if (!r.ok) return false;
            // ARCTO is the only type left once the other three are tested.
            const auto kind = type == EMR_ARC     ? Player::ArcKind::Arc
                              : type == EMR_CHORD ? Player::ArcKind::Chord
                              : type == EMR_PIE   ? Player::ArcKind::Pie
                                                  : Player::ArcKind::ArcTo;
            p_.arc(kind, l, t, rt, b, start, end);
            break;
        }
        case EMR_ANGLEARC: {
            const Point centre{double(r.i(0)), double(r.i(1))};
            // The radius is unsigned and the two angles are floats. A NaN or infinite angle clears
            // ok, so nothing is drawn and playback stops.
            const double radius = r.u(2), start = r.f(3), sweep = r.f(4);
            if (r.ok) p_.angleArc(centre, radius, start, sweep);
            break;
        }
        case EMR_SCALEVIEWPORTEXTEX:
        case EMR_SCALEWINDOWEXTEX: {
            // Numerators and denominators are passed through as read, zeros included.
            const double xNum = r.i(0), xDen = r.i(1), yNum = r.i(2), yDen = r.i(3);
            if (!r.ok) return false;
            if (type == EMR_SCALEVIEWPORTEXTEX)
                p_.scaleViewportExt(xNum, xDen, yNum, yDen);
            else
                p_.scaleWindowExt(xNum, xDen, yNum, yDen);
            break;
        }
        case EMR_SAVEDC:
            p_.saveDc();
            break;
        case EMR_RESTOREDC: {
            // The index is signed, so it is read with i.
            const std::int32_t which = r.i(0);
            if (r.ok) p_.restoreDc(which);
            break;
        }
        case EMR_SETWORLDTRANSFORM:
        case EMR_MODIFYWORLDTRANSFORM: {
            // The transform is six floats (24 bytes) after the 8-byte type and size, which gives
            // 32 bytes. MODIFY adds a 4-byte mode, which gives 36. A shorter record stops
            // playback.
            if (r.bytes().size() < (type == EMR_SETWORLDTRANSFORM ? 32u : 36u)) return false;
            cairo_matrix_t m;
            cairo_matrix_init(&m, r.f(0), r.f(1), r.f(2), r.f(3), r.f(4), r.f(5));
            // SET always replaces the transform, which is why it uses mode 4.
            const std::uint32_t mode = type == EMR_SETWORLDTRANSFORM ? 4 : r.u(6);
            if (!r.ok) {  // a transform of infinities or NaNs is not taken
                // Setting ok back lets playback go on past the rejected transform, since record()
                // returns ok at the end.
                r.ok = true;
                break;
            }
            // Mode 1 resets to identity. Mode 2 applies m before the current transform, following
            // cairo_matrix_multiply's order. Mode 3 applies m after it, and mode 4 replaces it.
            // Any other mode keeps the transform but still calls mappingChanged.
            cairo_matrix_t result = dc.world;
            if (mode == 1) cairo_matrix_init_identity(&result);
            if (mode == 2) cairo_matrix_multiply(&result, &m, &dc.world);
            if (mode == 3) cairo_matrix_multiply(&result, &dc.world, &m);
            if (mode == 4) result = m;
            dc.world = result;
            p_.mappingChanged();
            break;
        }
        case EMR_SELECTOBJECT:
        case EMR_SELECTPALETTE: {
            const std::uint32_t index = r.u(0);
            if (!r.ok) return false;
            // Stock selection returns from the switch early and never looks at the object table.
            if (index & kStockFlag) {
                selectStock(index & ~kStockFlag);
                break;
            }
            const Object* object = slot(index);
            // An empty or out-of-range slot is ignored, and the record still succeeds.
            if (!object) break;
            // Only the DC member matching the object's kind changes, so selecting a brush leaves
            // the pen as it was.
            if (auto* pen = std::get_if<Pen>(object)) dc.pen = *pen;
            if (auto* brush = std::get_if<Brush>(object)) dc.brush = *brush;
            if (auto* font = std::get_if<Font>(object)) dc.font = *font;
            if (auto* palette = std::get_if<Palette>(object)) dc.palette = *palette;
            break;
        }
        case EMR_DELETEOBJECT: {
            const std::uint32_t index = r.u(0);
            // An emptied slot is later refused by slot(), so selecting the deleted index does
            // nothing. An invalid index is ignored.
            if (Object* o = r.ok ? slot(index) : nullptr) *o = std::monostate{};
            break;
        }
        case EMR_CREATEPEN: {
            const std::uint32_t index = r.u(0);
            Pen pen;
            pen.style = r.u(1);
            // Only field 2 of the width is used, as an absolute value; field 3 is not read. The
            // colour is in field 4.
            pen.width = std::fabs(double(r.i(2)));
            pen.colour = r.u(4);
            if (!r.ok) return false;
            create(index, std::move(pen));
            break;
        }
        case EMR_EXTCREATEPEN: {
            const std::uint32_t index = r.u(0);
            const std::uint32_t offBmi = r.u(1), cbBmi = r.u(2), offBits = r.u(3), cbBits = r.u(4);
            Pen pen;
            pen.style = r.u(5);
            const std::uint32_t width = r.u(6), brushStyle = r.u(7);
            pen.colour = r.u(8);
            const std::uint32_t entries = r.u(10);
            if (!r.ok) return false;
            (void)offBmi, (void)cbBmi, (void)offBits, (void)cbBits;
            // Cosmetic pens are one pixel wide whatever the mapping.
            pen.width = (pen.style & PS_GEOMETRIC) ? double(width) : 0;
            // A null brush turns the pen into PS_NULL, keeping the bits outside the style mask.
            if (brushStyle == BS_NULL) pen.style = (pen.style & ~std::uint32_t(PS_STYLE_MASK)) | PS_NULL;
            if ((pen.style & PS_STYLE_MASK) == PS_USERSTYLE) {
                // The dash entries start at field 11 (byte 52), and the whole array is checked
                // against the record. Only the first 64 are kept.
                if (!(CheckedSize(52) + CheckedSize(entries) * 4).fitsIn(r.bytes().size())) return false;
                for (std::size_t k = 0; k < std::min<std::uint32_t>(entries, 64); ++k)
                    pen.userDashes.push_back(r.u(11 + k));
            }
            create(index, std::move(pen));
            break;
        }
        case EMR_CREATEBRUSHINDIRECT: {
            const std::uint32_t index = r.u(0);
            Brush brush;
            brush.style = r.u(1);
            brush.colour = r.u(2);
            brush.hatch = r.u(3);
            if (!r.ok) return false;
            // Styles other than solid, null and hatched become solid with the record's colour.
            if (brush.style != BS_SOLID && brush.style != BS_NULL && brush.style != BS_HATCHED) brush.style = BS_SOLID;
            create(index, std::move(brush));
            break;
        }
        case EMR_CREATEMONOBRUSH:
        case EMR_CREATEDIBPATTERNBRUSHPT: {
            const std::uint32_t index = r.u(0), usage = r.u(1), offBmi = r.u(2), cbBmi = r.u(3), offBits = r.u(4),
                                cbBits = r.u(5);
            if (!r.ok) return false;
            Brush brush;
            brush.style = BS_DIBPATTERN;
            if (auto bitmap = dib(r, offBmi, cbBmi, offBits, cbBits, usage))
                brush.pattern = std::move(*bitmap);
            else
                brush.style = BS_SOLID, brush.colour = 0;
            create(index, std::move(brush));
            break;
        }
        case EMR_EXTCREATEFONTINDIRECTW: {
            const std::uint32_t index = r.u(0);
            Font font;
            // Fields 1, 2, 3 and 5 are read; field 4 is not.
            font.height = r.i(1);
            font.width = r.i(2);
            font.escapement = r.i(3);
            font.weight = r.i(5);
            // The four bytes at 32 are the italic, underline and strike-out flags and the
            // character set, in that order.
            const auto flags = r.part(32, 4);
            // The face name is 64 bytes, or 32 UTF-16 units. Its length runs to the first zero
            // unit, or 32 units when there is none.
            const auto face = r.part(40, 64);
            if (!r.ok || !flags || !face) return false;
            font.italic = (*flags)[0], font.underline = (*flags)[1], font.strikeOut = (*flags)[2],
            font.charSet = (*flags)[3];
            std::size_t length = 0;
            while (length < 32 && ((*face)[2 * length] || (*face)[2 * length + 1])) ++length;
            font.family = gdi::detail::FontFamilyFor(Utf8FromUtf16(face->subspan(0, 2 * length)));
            create(index, std::move(font));
            break;
        }
        case EMR_CREATEPALETTE: {
            const std::uint32_t index = r.u(0);
            const auto head = r.part(12, 4);
            if (!r.ok || !head) return false;
            // The entry count is the 16-bit value at byte 14. Entries start at byte 16, 4 bytes
            // each.
            const std::uint16_t n = std::uint16_t(*ReadAt<LE16>(*head, 2));
            const auto entries = r.part(16, std::uint64_t(n) * 4);
            if (!entries) return false;
            std::vector<Colour> colours(n);
            // The first three bytes of each entry fill the colour from the low byte up, and the
            // fourth byte is ignored. For example, the bytes 10 20 30 FF give 0x302010.
            for (std::size_t k = 0; k < n; ++k)
                colours[k] = Colour((*entries)[4 * k]) | Colour((*entries)[4 * k + 1]) << 8 |
                             Colour((*entries)[4 * k + 2]) << 16;
            // The colours are held in a shared const vector, so selecting the palette into the DC
            // shares it.
            create(index, Palette{std::make_shared<const std::vector<Colour>>(std::move(colours))});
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
        case EMR_SELECTCLIPPATH:
            p_.selectClipPath(int(r.u(0)));
            break;
        case EMR_EXTSELECTCLIPRGN: {
            const std::uint32_t size = r.u(0), mode = r.u(1);
            if (!r.ok) return false;
            // A size of 0 passes no region, only the mode.
            if (size == 0) {
                p_.selectClipRegion(nullptr, int(mode), false);
                break;
            }
            // The region data starts at byte 16, after the size and mode.
            const auto rgn = region(r, 16, size);
            if (!rgn) return false;
            p_.selectClipRegion(&*rgn, int(mode), false);
            break;
        }
        case EMR_FILLRGN:
        case EMR_PAINTRGN: {
            // FILLRGN has its size in field 4 and a brush index in field 5, with the data at byte
            // 32. PAINTRGN has no brush index, so its data starts at 28 and it fills with the
            // current brush.
            const std::uint32_t size = r.u(4);
            const std::uint32_t brushIndex = type == EMR_FILLRGN ? r.u(5) : 0;
            if (!r.ok) return false;
            const auto rgn = region(r, type == EMR_FILLRGN ? 32 : 28, size);
            if (!rgn) return false;
            const Brush* brush = &dc.brush;
            Brush stock;
            if (type == EMR_FILLRGN) {
                if (brushIndex & kStockFlag) {
                    // selectStock writes into the DC, so the DC is copied and put back, and only
                    // the chosen brush survives. A stock number that is not a brush leaves stock
                    // equal to the current brush.
                    const DcState keep = dc;
                    selectStock(brushIndex & ~kStockFlag);
                    stock = dc.brush;
                    dc = keep;
                    brush = &stock;
                } else {
                    const Object* object = slot(brushIndex);
                    // An empty slot or a non-brush object gives no brush, so nothing is filled,
                    // but the record still succeeds.
                    brush = object ? std::get_if<Brush>(object) : nullptr;
                }
            }
            if (brush) p_.fillRegion(*rgn, *brush, false);
            break;
        }
        case EMR_BITBLT:
        case EMR_STRETCHBLT: {
            // The destination is in fields 4 to 7, the raster operation in field 8 and the source
            // origin in fields 9 and 10. Fields 11 to 17 are not read, and the bitmap's usage and
            // location are in fields 18 to 22.
            const double x = r.i(4), y = r.i(5), cx = r.i(6), cy = r.i(7);
            const std::uint32_t rop = r.u(8);
            double xs = r.i(9), ys = r.i(10);
            const std::uint32_t usage = r.u(18), offBmi = r.u(19), cbBmi = r.u(20), offBits = r.u(21), cbBits = r.u(22);
            if (!r.ok) return false;
            // BITBLT copies without stretching, so its source extent equals the destination's.
            // STRETCHBLT reads its source extent from fields 23 and 24.
            double cxs = cx, cys = cy;
            if (type == EMR_STRETCHBLT) {
                cxs = r.i(23), cys = r.i(24);
                if (!r.ok) return false;
            }
            if (cbBmi == 0) {
                // A record with no bitmap header paints with the raster operation alone.
                p_.patBlt(x, y, cx, cy, rop);
                break;
            }
            const auto bitmap = dib(r, offBmi, cbBmi, offBits, cbBits, usage);
            // A bitmap that fails to decode is skipped, and playback continues.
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
            const double x = r.i(4), y = r.i(5), cx = r.i(6), cy = r.i(7);
            const std::uint32_t blend = r.u(8);
            double xs = r.i(9), ys = r.i(10);
            const std::uint32_t usage = r.u(18), offBmi = r.u(19), cbBmi = r.u(20), offBits = r.u(21), cbBits = r.u(22);
            const double cxs = r.i(23), cys = r.i(24);
            if (!r.ok) return false;
            DibTransparency transparency;
            double opacity = 1;
            if (type == EMR_ALPHABLEND) {
                // Bits 16 to 23 hold the constant alpha, scaled to 0 to 1. For example, 0x80 gives
                // 128/255, about 0.502. Bit 24 asks for the source's own alpha.
                opacity = double((blend >> 16) & 0xFF) / 255;
                if ((blend >> 24) & 1) transparency.mode = DibTransparency::SourceAlpha;
            } else {
                // For TRANSPARENTBLT, the whole field 8 is the colour key.
                transparency = {DibTransparency::ColourKey, blend};
            }
            const auto bitmap = dib(r, offBmi, cbBmi, offBits, cbBits, usage, -1, transparency);
            if (!bitmap) break;
            // The same fallback to the stored bits' origin as for the blits above.
            if (xs < 0 || ys < 0 || xs + cxs > bitmap->width || ys + cys > bitmap->height) xs = ys = 0;
            p_.bitmap(&*bitmap, x, y, cx, cy, xs, ys, cxs, cys, 0x00CC0020, opacity);
            break;
        }
        case EMR_STRETCHDIBITS: {
            // The source origin's y in field 7 counts from the bottom. The destination extent
            // follows the raster operation, in fields 16 and 17.
            const double x = r.i(4), y = r.i(5), xs = r.i(6), ysBottom = r.i(7), cxs = r.i(8), cys = r.i(9);
            const std::uint32_t offBmi = r.u(10), cbBmi = r.u(11), offBits = r.u(12), cbBits = r.u(13), usage = r.u(14);
            const std::uint32_t rop = r.u(15);
            const double cx = r.i(16), cy = r.i(17);
            if (!r.ok) return false;
            const auto bitmap = dib(r, offBmi, cbBmi, offBits, cbBits, usage);
            if (!bitmap) break;
            // For a bottom-up bitmap, the bottom-based y is turned into a row from the top. For
            // example, a height of 100, a ysBottom of 10 and a cys of 20 give row 70.
            const double ys = bitmap->bottomUp ? bitmap->height - ysBottom - cys : ysBottom;
            p_.bitmap(&*bitmap, x, y, cx, cy, xs, ys, cxs, cys, rop);
            break;
        }
        case EMR_SETDIBITSTODEVICE: {
            const double x = r.i(4), y = r.i(5), xs = r.i(6), ysBottom = r.i(7), cxs = r.i(8), cys = r.i(9);
            const std::uint32_t offBmi = r.u(10), cbBmi = r.u(11), offBits = r.u(12), cbBits = r.u(13), usage = r.u(14);
            // Only scans rows, starting at startScan, are stored. dib() rewrites the header's
            // height to match.
            const std::uint32_t startScan = r.u(15), scans = r.u(16);
            if (!r.ok) return false;
            const auto bitmap = dib(r, offBmi, cbBmi, offBits, cbBits, usage, scans);
            if (!bitmap) break;
            // The stored rows start at startScan, so it is subtracted first. For example, 20
            // stored bottom-up rows, ysBottom 30, startScan 25 and cys 5 give 20 - 5 - 5 = 10.
            const double ys = bitmap->bottomUp ? bitmap->height - (ysBottom - startScan) - cys : ysBottom - startScan;
            // The destination extent is the source extent, so nothing is stretched.
            p_.bitmap(&*bitmap, x, y, cxs, cys, xs, ys, cxs, cys, 0x00CC0020);
            break;
        }
        case EMR_EXTTEXTOUTA:
        case EMR_EXTTEXTOUTW:
            // A failed text record stops playback.
            if (!text(r, type == EMR_EXTTEXTOUTW)) return false;
            break;
        default:
            break;  // comments (EMF+ among them), colour management, unknown records: skipped
    }
    return r.ok;
}

}  // namespace

// Reads the header record: the bounds at bytes 8 to 23, the frame at 24 to 39, the signature at
// 40, the object count at 56, and the device and millimetre sizes at 72 to 87. From these it fills
// the frame size in HIMETRIC, a device-to-frame matrix, the resolution, and where records start.
bool ReadEmfFrame(std::span<const std::uint8_t> bytes, FrameInfo& info) {
    const auto type = ReadAt<LE32>(bytes, 0);
    const auto signature = ReadAt<LE32>(bytes, 40);
    // Bytes that are not this format return false without noting damage.
    if (!type || *type != EMR_HEADER || !signature || *signature != kSignature) return false;
    info.frame.format = MetafileFormat::Emf;
    // This read is dereferenced directly because the signature read at byte 40 already showed that
    // bytes 4 to 7 exist.
    const std::uint32_t size = *ReadAt<LE32>(bytes, 4);
    // After this check, all the fixed reads below, up to byte 87, lie inside the buffer.
    if (size < kHeaderBytes || size > bytes.size()) {
        NoteDamaged("EMF", size < kHeaderBytes ? "header too short" : "header cut short");
        return false;
    }
    auto i32 = [&](std::size_t at) { return std::int64_t(std::int32_t(*ReadAt<LE32>(bytes, at))); };
    double deviceX = double(i32(72)), deviceY = double(i32(76)), mmX = double(i32(80)), mmY = double(i32(84));
    // If any size is zero or negative, 96 device units per 25.4 mm is assumed. That gives 96 units
    // per inch and about 26.46 HIMETRIC per unit.
    if (deviceX <= 0 || deviceY <= 0 || mmX <= 0 || mmY <= 0) deviceX = deviceY = 96, mmX = mmY = 25.4;
    // HIMETRIC per device unit.
    const double ux = mmX * 100 / deviceX, uy = mmY * 100 / deviceY;
    // Frame and bounds include their right and bottom edges.
    std::int64_t left = i32(24), top = i32(28), width = i32(32) - left + 1, height = i32(36) - top + 1;
    // A frame of one unit or less is taken as absent.
    if (width <= 1 || height <= 1) {
        // No frame: the bounds in device units stand in.
        left = std::llround(double(i32(8)) * ux), top = std::llround(double(i32(12)) * uy);
        // The bounds are converted from device units. For example, bounds 0 to 95 under the
        // fallback give 96 × 26.46, or about 2540 HIMETRIC.
        width = std::llround(double(i32(16) - i32(8) + 1) * ux), height = std::llround(double(i32(20) - i32(12) + 1) * uy);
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
    // Scales device units to HIMETRIC, then moves the frame's top-left to the origin. For example,
    // device x 10 with ux 26.46 and left 0 maps to about 264.6.
    cairo_matrix_init(&info.deviceToFrame, ux, 0, 0, uy, -double(left), -double(top));
    // Under the fallback sizes, this gives 96 per inch.
    info.devicePerInchX = deviceX / mmX * 25.4;
    info.devicePerInchY = deviceY / mmY * 25.4;
    // Records start right after the header record, whose size may be more than 88 bytes.
    info.recordsAt = size;
    // The 16-bit object count at byte 56 sizes the object table in PlayEmf. slot() never uses
    // index 0.
    info.objectSlots = *ReadAt<LE16>(bytes, 56);
    return true;
}

// Expects a FrameInfo from a successful ReadEmfFrame on the same bytes, since it starts at
// recordsAt and sizes the object table from it. Records are played in file order until one fails
// or ends the stream.
void PlayEmf(std::span<const std::uint8_t> bytes, const FrameInfo& info, Player& player) {
    // Gives the DC the same family that selectStock uses for its default font before any record
    // runs.
    player.dc().font.family = "Sans";
    player.objects().resize(info.objectSlots);
    EmfPlayer emf(player);
    std::size_t at = info.recordsAt;
    while (true) {
        const auto type = ReadAt<LE32>(bytes, at);
        const auto size = ReadAt<LE32>(bytes, at + 4);
        // Playback stops at an unreadable type or size, a size under 8, a size that is not a
        // multiple of 4, a record running past the buffer, or the end-of-file record. A failed
        // read at the buffer's end stops the loop before the subtraction, and at never passes the
        // buffer size, so the subtraction cannot wrap.
        if (!type || !size || *size < 8 || *size % 4 != 0 || *size > bytes.size() - at || *type == EMR_EOF) break;
        Record record(bytes.subspan(at, *size));
        // A failing record ends playback, and later records are not played.
        if (!emf.record(*type, record)) break;
        // The size was checked to fit the remaining bytes, so at stays within the buffer.
        at += *size;
    }
}

}  // namespace tessary::platform::metafile
