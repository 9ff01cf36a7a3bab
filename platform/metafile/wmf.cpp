// Windows metafile records (16-bit), with or without the placeable header. Parameters are
// 16-bit words stored in reverse order of the call's arguments (bottom, right, top, left ...).
#include <glib.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>
#include <optional>

#include "base/byte_reader.h"
#include "base/checked_size.h"
#include "base/load_error.h"
#include "platform/metafile/player.h"

namespace tessary::platform::metafile {

namespace {

// When the first four bytes equal this value, a placeable header comes before the metafile header.
constexpr std::uint32_t kPlaceableKey = 0x9AC6CDD7;

// The picture's rectangle is in logical units and `inch` is the number of those units per inch;
// the static_assert pins the 22-byte size that ReadAt reads from offset 0.
struct PlaceableHeader {
    LE32 key;
    LE16 handle;
    LEi16 left, top, right, bottom;
    LE16 inch;
    LE32 reserved;
    LE16 checksum;
};
static_assert(sizeof(PlaceableHeader) == 22);

// headerSize counts 16-bit words, so the 18-byte header has a headerSize of 9, which
// readMetaHeader requires.
struct MetaHeader {
    LE16 type, headerSize, version;
    LE32 size;
    LE16 objects;
    LE32 maxRecord;
    LE16 members;
};
static_assert(sizeof(MetaHeader) == 18);

enum : std::uint16_t {
    META_EOF = 0x0000,
    META_SETBKCOLOR = 0x0201,
    META_SETBKMODE = 0x0102,
    META_SETMAPMODE = 0x0103,
    META_SETROP2 = 0x0104,
    META_SETPOLYFILLMODE = 0x0106,
    META_SETTEXTCOLOR = 0x0209,
    META_SETWINDOWORG = 0x020B,
    META_SETWINDOWEXT = 0x020C,
    META_SETVIEWPORTORG = 0x020D,
    META_SETVIEWPORTEXT = 0x020E,
    META_OFFSETWINDOWORG = 0x020F,
    META_SCALEWINDOWEXT = 0x0410,
    META_OFFSETVIEWPORTORG = 0x0211,
    META_SCALEVIEWPORTEXT = 0x0412,
    META_LINETO = 0x0213,
    META_MOVETO = 0x0214,
    META_EXCLUDECLIPRECT = 0x0415,
    META_INTERSECTCLIPRECT = 0x0416,
    META_ARC = 0x0817,
    META_ELLIPSE = 0x0418,
    META_PIE = 0x081A,
    META_RECTANGLE = 0x041B,
    META_ROUNDRECT = 0x061C,
    META_PATBLT = 0x061D,
    META_SAVEDC = 0x001E,
    META_SETPIXEL = 0x041F,
    META_TEXTOUT = 0x0521,
    META_BITBLT = 0x0922,
    META_STRETCHBLT = 0x0B23,
    META_POLYGON = 0x0324,
    META_POLYLINE = 0x0325,
    META_RESTOREDC = 0x0127,
    META_FILLREGION = 0x0228,
    META_PAINTREGION = 0x012B,
    META_SELECTCLIPREGION = 0x012C,
    META_SELECTOBJECT = 0x012D,
    META_SETTEXTALIGN = 0x012E,
    META_CHORD = 0x0830,
    META_EXTTEXTOUT = 0x0A32,
    META_SETDIBTODEV = 0x0D33,
    META_SELECTPALETTE = 0x0234,
    META_POLYPOLYGON = 0x0538,
    META_DIBBITBLT = 0x0940,
    META_DIBSTRETCHBLT = 0x0B41,
    META_DIBCREATEPATTERNBRUSH = 0x0142,
    META_STRETCHDIB = 0x0F43,
    META_DELETEOBJECT = 0x01F0,
    META_CREATEPALETTE = 0x00F7,
    META_CREATEPATTERNBRUSH = 0x01F9,
    META_CREATEPENINDIRECT = 0x02FA,
    META_CREATEFONTINDIRECT = 0x02FB,
    META_CREATEBRUSHINDIRECT = 0x02FC,
    META_CREATEREGION = 0x06FF,
};

// A record's size in words (these three included) and its function.
struct RecordHead {
    // Because size includes the 3 words of this head, a record has size - 3 parameter words and
    // size is never below 3.
    LE32 size;
    LE16 function;
};
static_assert(sizeof(RecordHead) == 6);

// Parameter words read at once; word k counts from the first of them.
template <std::size_t N>
struct Words {
    std::array<std::uint16_t, N> words;
    std::uint16_t u(std::size_t k) const { return at(k); }
    std::int16_t s(std::size_t k) const { return std::int16_t(at(k)); }
    // Two words, the low one first.
    std::uint32_t u32(std::size_t k) const { return std::uint32_t(at(k)) | std::uint32_t(at(k + 1)) << 16; }

private:
    // A word past N is a mistake in the handler, not in the file.
    std::uint16_t at(std::size_t k) const {
        // The assert is active only in debug builds; in release builds the index goes unchecked.
        assert(k < N);
        return words[k];
    }
};

// A position stored as parameters are, y first.
struct StoredYX {
    LEi16 y, x;
};

// The parameters of one record.
class Params {
public:
    explicit Params(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    // Words `from` to `from + N - 1`, or nothing when the record is too short for them all.
    template <std::size_t N>
    std::optional<Words<N>> fields(std::size_t from = 0) const {
        // The byte offset is computed in 64 bits so that a large `from` cannot wrap.
        const auto stored = ReadAt<std::array<LE16, N>>(bytes_, 2 * std::uint64_t(from));
        if (!stored) return std::nullopt;
        Words<N> out;
        std::copy(stored->begin(), stored->end(), out.words.begin());
        return out;
    }
    // The bytes after the first `words` words; none when the record is shorter.
    std::span<const std::uint8_t> after(std::size_t words) const {
        ByteReader reader(bytes_);
        // A record shorter than `words` yields an empty span instead of failing.
        return reader.skip(2 * std::uint64_t(words)) ? reader.rest() : std::span<const std::uint8_t>();
    }

private:
    std::span<const std::uint8_t> bytes_;
};

// Type 1 or 2, a header size of 9 words and version 0x0100 or 0x0300 are accepted; anything else
// is treated as not a metafile.
bool readMetaHeader(std::span<const std::uint8_t> bytes, std::size_t at, MetaHeader& out) {
    const auto header = ReadAt<MetaHeader>(bytes, at);
    if (!header) return false;
    if ((header->type != 1 && header->type != 2) || header->headerSize != 9) return false;
    if (header->version != 0x0100 && header->version != 0x0300) return false;
    out = *header;
    return true;
}

}  // namespace

// The placeable header, or else the first window extent, gives the picture's rectangle and units
// per inch. From these the frame's size in hundredths of a millimetre and the matrix from device
// units into it are derived. PlayWmf then reads recordsAt and objectSlots from the result.
bool ReadWmfFrame(std::span<const std::uint8_t> bytes, FrameInfo& info) {
    MetaHeader header;
    const auto key = ReadAt<LE32>(bytes, 0);
    if (key && *key == kPlaceableKey) {
        const auto placeable = ReadAt<PlaceableHeader>(bytes, 0);
        if (!placeable) {
            NoteDamaged("WMF", "placeable header cut short");
            return false;
        }
        if (!readMetaHeader(bytes, sizeof(PlaceableHeader), header)) {
            NoteDamaged("WMF", "no metafile header after the placeable header");
            return false;
        }
        // A zero count would divide the size by zero below.
        if (placeable->inch == 0) {
            NoteDamaged("WMF", "0 units per inch");
            return false;
        }
        info.left = placeable->left, info.top = placeable->top;
        // Widths are taken in double, so a right of 32000 and a left of -100 give 32100 without
        // overflowing 16 bits.
        info.width = double(placeable->right) - placeable->left;
        info.height = double(placeable->bottom) - placeable->top;
        info.devicePerInchX = info.devicePerInchY = placeable->inch;
        // Records start after both headers, at 22 + 18 = 40 bytes.
        info.recordsAt = sizeof(PlaceableHeader) + 18;
    } else {
        if (!readMetaHeader(bytes, 0, header)) return false;
        info.recordsAt = 18;
        // No stated size: the first window extent (and the origin set before it) at 96 per inch.
        double orgX = 0, orgY = 0;
        bool found = false;
        // The scan stops at a window extent, an EOF record, a size under 3, or a record that would
        // run past the end.
        for (std::size_t at = info.recordsAt; !found;) {
            const auto size = ReadAt<LE32>(bytes, at);
            const auto function = ReadAt<LE16>(bytes, at + 4);
            if (!size || !function || *size < 3 || *function == META_EOF) break;
            // Parameters are stored in reverse order, so y comes first; the reads fail on a record
            // too short for them, hence the checks on x and y.
            const auto y = ReadAt<LEi16>(bytes, at + 6), x = ReadAt<LEi16>(bytes, at + 8);
            if (*function == META_SETWINDOWORG && x && y) orgX = *x, orgY = *y;
            if (*function == META_SETWINDOWEXT && x && y) {
                info.left = orgX, info.top = orgY, info.width = *x, info.height = *y;
                found = true;
            }
            // size is in words; CheckedSize keeps the byte offset from overflowing before it is
            // compared with the file's size.
            const CheckedSize next = CheckedSize(at) + CheckedSize(*size) * 2;
            if (!next.fitsIn(bytes.size())) break;
            at = next.raw();
        }
        if (!found) {
            NoteUnsupported("WMF", "no picture size (neither a placeable header nor a window extent)");
            return false;
        }
        info.devicePerInchX = info.devicePerInchY = 96;
    }
    if (info.width == 0 || info.height == 0) {
        NoteDamaged("WMF", "the picture's rectangle is empty");
        return false;
    }
    info.objectSlots = header.objects;
    // 2540 is hundredths of a millimetre per inch. Worked: a width of 1440 at 1440 per inch gives
    // 2540.
    const double w = std::fabs(info.width) * 2540 / info.devicePerInchX;
    const double h = std::fabs(info.height) * 2540 / info.devicePerInchY;
    if (w > INT32_MAX || h > INT32_MAX) {
        NoteDamaged("WMF", "the picture is too large");
        return false;
    }
    // A tiny picture is rounded up to at least 1 unit on each side.
    info.frame = {MetafileFormat::Wmf, std::int32_t(std::lround(std::max(1.0, w))),
                  std::int32_t(std::lround(std::max(1.0, h)))};
    // Device units are the picture rectangle's logical units.
    const double sx = info.frame.widthHimetric / info.width, sy = info.frame.heightHimetric / info.height;
    cairo_matrix_init(&info.deviceToFrame, sx, 0, 0, sy, -info.left * sx, -info.top * sy);
    return true;
}

namespace {

class WmfPlayer {
public:
    WmfPlayer(Player& player) : p_(player) {}

    // False: the record is damaged; playing stops.
    bool record(std::uint16_t function, std::uint32_t sizeWords, const Params& a);

private:
    // The lowest free slot, as the platform fills its table.
    void add(Object&& object) {
        // The table's size is fixed by PlayWmf from the header's object count; when every slot is
        // filled, the object is dropped.
        auto& table = p_.objects();
        for (auto& slot : table) {
            if (std::holds_alternative<std::monostate>(slot)) {
                slot = std::move(object);
                return;
            }
        }
    }
    Object* at(std::uint16_t index) {
        auto& table = p_.objects();
        // Both an index past the table and an empty slot give null.
        if (index >= table.size() || std::holds_alternative<std::monostate>(table[index])) return nullptr;
        return &table[index];
    }
    void blit(std::span<const std::uint8_t> dib, bool paletteIndexes, std::uint32_t rop, double x, double y, double cx,
              double cy, double xs, double ys, double cxs, double cys, bool sourceFromBottom);

    Player& p_;
};

void WmfPlayer::blit(std::span<const std::uint8_t> dib, bool paletteIndexes, std::uint32_t rop, double x, double y,
                     double cx, double cy, double xs, double ys, double cxs, double cys, bool sourceFromBottom) {
    const auto bitmap = DecodePackedDib(dib, paletteIndexes, p_.dc().palette);
    if (!bitmap) return;
    // A source y counted from the bottom becomes a row counted from the top. Worked: a height of
    // 100, ys 10 and cys 20 give 70.
    if (sourceFromBottom && bitmap->bottomUp) ys = bitmap->height - ys - cys;
    p_.bitmap(&*bitmap, x, y, cx, cy, xs, ys, cxs, cys, rop);
}

bool WmfPlayer::record(std::uint16_t function, std::uint32_t sizeWords, const Params& a) {
    DcState& dc = p_.dc();
    switch (function) {
        case META_SETBKCOLOR:
        case META_SETTEXTCOLOR: {
            // A colour is two words with the low word first.
            const auto f = a.fields<2>();
            if (!f) return false;
            (function == META_SETBKCOLOR ? dc.backColour : dc.textColour) = f->u32(0);
            break;
        }
        case META_SETBKMODE:
        case META_SETMAPMODE:
        case META_SETROP2:
        case META_SETPOLYFILLMODE:
        case META_SETTEXTALIGN: {
            const auto f = a.fields<1>();
            if (!f) return false;
            const std::uint16_t value = f->u(0);
            if (function == META_SETBKMODE) dc.backMode = value;
            // Without a mapping mode of its own a metafile is scaled to its picture rectangle.
            if (function == META_SETMAPMODE) p_.setMapMode(value == MM_TEXT ? int(MM_ANISOTROPIC) : value);
            if (function == META_SETROP2) dc.rop2 = value;
            if (function == META_SETPOLYFILLMODE) dc.polyFillMode = value;
            if (function == META_SETTEXTALIGN) dc.textAlign = value;
            break;
        }
        case META_SETWINDOWORG:
        case META_SETWINDOWEXT:
        case META_SETVIEWPORTORG:
        case META_SETVIEWPORTEXT:
        case META_OFFSETWINDOWORG:
        case META_OFFSETVIEWPORTORG: {
            const auto f = a.fields<2>();
            if (!f) return false;
            // As in every position here, y is stored before x.
            const double y = f->s(0), x = f->s(1);
            if (function == META_SETWINDOWORG) dc.winOrgX = x, dc.winOrgY = y, p_.mappingChanged();
            if (function == META_SETWINDOWEXT) p_.setWindowExt(x, y);
            if (function == META_SETVIEWPORTORG) dc.vpOrgX = x, dc.vpOrgY = y, p_.mappingChanged();
            if (function == META_SETVIEWPORTEXT) p_.setViewportExt(x, y);
            if (function == META_OFFSETWINDOWORG) dc.winOrgX += x, dc.winOrgY += y, p_.mappingChanged();
            if (function == META_OFFSETVIEWPORTORG) dc.vpOrgX += x, dc.vpOrgY += y, p_.mappingChanged();
            break;
        }
        case META_SCALEWINDOWEXT:
        case META_SCALEVIEWPORTEXT: {
            const auto f = a.fields<4>();
            if (!f) return false;
            // Each axis is multiplied by its numerator over its denominator, stored y denominator
            // first.
            const double yDen = f->s(0), yNum = f->s(1), xDen = f->s(2), xNum = f->s(3);
            if (function == META_SCALEWINDOWEXT)
                p_.scaleWindowExt(xNum, xDen, yNum, yDen);
            else
                p_.scaleViewportExt(xNum, xDen, yNum, yDen);
            break;
        }
        case META_MOVETO:
        case META_LINETO: {
            const auto f = a.fields<2>();
            if (!f) return false;
            const Point to{double(f->s(1)), double(f->s(0))};
            if (function == META_MOVETO)
                p_.moveTo(to);
            else
                p_.lineTo(to);
            break;
        }
        case META_EXCLUDECLIPRECT:
        case META_INTERSECTCLIPRECT:
        case META_RECTANGLE:
        case META_ELLIPSE: {
            const auto f = a.fields<4>();
            if (!f) return false;
            // The rectangle is stored bottom, right, top, left, and is passed in the other order.
            const double b = f->s(0), r = f->s(1), t = f->s(2), l = f->s(3);
            if (function == META_EXCLUDECLIPRECT) p_.excludeClipRect(l, t, r, b);
            if (function == META_INTERSECTCLIPRECT) p_.intersectClipRect(l, t, r, b);
            if (function == META_RECTANGLE) p_.rectangle(l, t, r, b);
            if (function == META_ELLIPSE) p_.ellipse(l, t, r, b);
            break;
        }
        case META_ROUNDRECT: {
            const auto f = a.fields<6>();
            if (!f) return false;
            // The corner ellipse's height and width are stored before the rectangle.
            const double h = f->s(0), w = f->s(1), b = f->s(2), r = f->s(3), t = f->s(4), l = f->s(5);
            p_.roundRect(l, t, r, b, w, h);
            break;
        }
        case META_ARC:
        case META_PIE:
        case META_CHORD: {
            const auto f = a.fields<8>();
            if (!f) return false;
            const double ye = f->s(0), xe = f->s(1), ys = f->s(2), xs = f->s(3);
            const double b = f->s(4), r = f->s(5), t = f->s(6), l = f->s(7);
            const auto kind = function == META_ARC   ? Player::ArcKind::Arc
                              : function == META_PIE ? Player::ArcKind::Pie
                                                     : Player::ArcKind::Chord;
            p_.arc(kind, l, t, r, b, {xs, ys}, {xe, ye});
            break;
        }
        case META_SETPIXEL: {
            const auto f = a.fields<4>();
            if (!f) return false;
            // The colour takes words 0 and 1, followed by y and x.
            p_.setPixel({double(f->s(3)), double(f->s(2))}, f->u32(0));
            break;
        }
        case META_POLYGON:
        case META_POLYLINE: {
            const auto f = a.fields<1>();
            // A missing count word, or points that ReadPoints cannot read, stop the playing.
            const auto points = f ? ReadPoints(a.after(1), f->u(0), true) : std::nullopt;
            if (!points) return false;
            if (function == META_POLYGON)
                p_.polygon(*points);
            else
                p_.polyline(*points, false);
            break;
        }
        case META_POLYPOLYGON: {
            // The number of polygons, the number of points of each, then all the points.
            const auto f = a.fields<1>();
            if (!f) return false;
            ByteReader reader(a.after(1));
            // One 16-bit count per polygon comes first. Worked: two polygons of 3 and 4 points
            // give counts {3, 4} and a total of 7 points read next.
            const auto countBytes = reader.take(2 * std::uint64_t(f->u(0)));
            if (!countBytes) return false;
            std::vector<std::uint32_t> counts;
            counts.reserve(f->u(0));
            // A 64-bit total cannot overflow on at most 65535 counts of 16 bits each.
            std::uint64_t total = 0;
            for (ByteReader countReader(*countBytes); const auto count = countReader.u16le();) {
                counts.push_back(*count);
                total += *count;
            }
            const auto points = ReadPoints(reader.rest(), total, true);
            if (!points) return false;
            p_.polyPolygon(*points, counts);
            break;
        }
        case META_SAVEDC:
            p_.saveDc();
            break;
        case META_RESTOREDC: {
            const auto f = a.fields<1>();
            if (!f) return false;
            // The level is passed as a signed word.
            p_.restoreDc(f->s(0));
            break;
        }
        case META_SELECTOBJECT:
        case META_SELECTCLIPREGION:
        case META_SELECTPALETTE: {
            const auto f = a.fields<1>();
            if (!f) return false;
            Object* object = at(f->u(0));
            if (function == META_SELECTCLIPREGION) {
                const Region* region = object ? std::get_if<Region>(object) : nullptr;
                // A clip region is selected even when the index names nothing or names something
                // other than a region; it is then passed as null.
                p_.selectClipRegion(region, 5, true);
                break;
            }
            if (!object) break;
            // The object is copied into the state, so a later delete of its slot leaves the
            // selected pen, brush, font or palette in place.
            if (auto* pen = std::get_if<Pen>(object)) dc.pen = *pen;
            if (auto* brush = std::get_if<Brush>(object)) dc.brush = *brush;
            if (auto* font = std::get_if<Font>(object)) dc.font = *font;
            if (auto* palette = std::get_if<Palette>(object)) dc.palette = *palette;
            if (auto* region = std::get_if<Region>(object)) p_.selectClipRegion(region, 5, true);
            break;
        }
        case META_DELETEOBJECT: {
            const auto f = a.fields<1>();
            if (!f) return false;
            // Deleting empties the slot so the next creation can reuse it; an out-of-range index
            // is ignored.
            if (f->u(0) < p_.objects().size()) p_.objects()[f->u(0)] = std::monostate{};
            break;
        }
        case META_CREATEPENINDIRECT: {
            const auto f = a.fields<5>();
            if (!f) return false;
            Pen pen;
            // Word 0 is the style and word 1 the width, with its sign dropped; word 2 is not read,
            // and the colour takes words 3 and 4.
            pen.style = f->u(0);
            pen.width = std::fabs(double(f->s(1)));
            pen.colour = f->u32(3);
            add(std::move(pen));
            break;
        }
        case META_CREATEBRUSHINDIRECT: {
            const auto f = a.fields<4>();
            if (!f) return false;
            Brush brush;
            brush.style = f->u(0);
            // The colour takes words 1 and 2, and the hatch is word 3.
            brush.colour = f->u32(1);
            brush.hatch = f->u(3);
            add(std::move(brush));
            break;
        }
        case META_DIBCREATEPATTERNBRUSH: {
            const auto f = a.fields<2>();
            if (!f) return false;
            Brush brush;
            brush.style = BS_DIBPATTERN;
            // A usage word of 1 means the bitmap holds palette indexes; a bitmap that does not
            // decode leaves a solid black brush.
            if (auto bitmap = DecodePackedDib(a.after(2), f->u(1) == 1, dc.palette))
                brush.pattern = std::move(*bitmap);
            else
                brush.style = BS_SOLID, brush.colour = 0;
            add(std::move(brush));
            break;
        }
        case META_CREATEPATTERNBRUSH: {
            // A device-dependent bitmap: its slot is taken, drawn as a grey.
            Brush brush;
            // Objects fill the lowest free slot, so every creation has to take one, or later
            // indexes would name the wrong objects.
            brush.colour = 0x808080;
            add(std::move(brush));
            break;
        }
        case META_CREATEFONTINDIRECT: {
            // Height, width, escapement, orientation, weight; then italic, underline, strike-out
            // and character set a byte each; three words of precision and quality; the face name.
            const auto f = a.fields<9>();
            if (!f) return false;
            Font font;
            font.height = f->s(0);
            font.width = f->s(1);
            font.escapement = f->s(2);
            font.weight = f->s(4);
            // Each of these words packs two one-byte fields, the low byte first.
            font.italic = f->u(5) & 0xFF, font.underline = f->u(5) >> 8;
            font.strikeOut = f->u(6) & 0xFF, font.charSet = std::uint8_t(f->u(6) >> 8);
            const auto rest = a.after(9);
            // The face name is at most 32 bytes and ends at the first NUL.
            const auto face = rest.first(std::min<std::size_t>(32, rest.size()));
            const auto end = std::find(face.begin(), face.end(), std::uint8_t(0));
            const std::string name = Utf8FromAnsi(std::span(face.begin(), end));
            font.family = gdi::detail::FontFamilyFor(name);
            add(std::move(font));
            break;
        }
        case META_CREATEPALETTE: {
            // The palette's version, its number of entries, then the entries.
            const auto f = a.fields<2>();
            if (!f) return false;
            // The entries must all be present, or playing stops.
            const auto entries = ByteReader(a.after(2)).take(4 * std::uint64_t(f->u(1)));
            if (!entries) return false;
            std::vector<Colour> colours;
            colours.reserve(f->u(1));
            // Only the low 24 bits of each entry are kept as the colour.
            for (ByteReader reader(*entries); const auto entry = reader.u32le();) colours.push_back(*entry & 0xFFFFFF);
            add(Palette{std::make_shared<const std::vector<Colour>>(std::move(colours))});
            break;
        }
        case META_CREATEREGION: {
            // Scans of (left, right) pairs between a top and a bottom, each scan's count of
            // coordinates before and after them.
            struct ScanHead {
                LE16 count;
                LEi16 top, bottom;
            };
            struct Run {
                LEi16 left, right;
            };
            const auto f = a.fields<6>();
            if (!f) return false;
            Region region;
            // Scans start after the 11-word region header, whose word 5 is the number of scans.
            ByteReader reader(a.after(11));
            for (std::uint16_t s = 0; s < f->u(5); ++s) {
                const auto head = reader.read<ScanHead>();
                // A scan cut short ends the region without failing the record, and the rects read
                // so far are kept.
                if (!head) break;
                const auto edges = reader.take(2 * std::uint64_t(head->count));
                // The count word after each scan's coordinates is skipped.
                if (!edges || !reader.skip(2)) break;
                const double top = head->top, bottom = head->bottom;
                // count is in words and each run is two words, so a count of 4 gives two rects.
                for (ByteReader edgeReader(*edges); const auto run = edgeReader.read<Run>();)
                    region.rects.push_back({double(run->left), top, double(run->right), bottom});
            }
            add(std::move(region));
            break;
        }
        case META_FILLREGION:
        case META_PAINTREGION: {
            // Filling names a brush after the region.
            const auto f = a.fields<1>();
            // A fill names a brush in word 1, while a paint uses the selected brush.
            const auto withBrush = function == META_FILLREGION ? a.fields<2>() : std::nullopt;
            if (!f || (function == META_FILLREGION && !withBrush)) return false;
            const Object* region = at(f->u(0));
            if (!region || !std::holds_alternative<Region>(*region)) break;
            const Brush* brush = &dc.brush;
            if (withBrush) {
                const Object* object = at(withBrush->u(1));
                // A brush index that names no brush draws nothing.
                brush = object ? std::get_if<Brush>(object) : nullptr;
            }
            if (brush) p_.fillRegion(std::get<Region>(*region), *brush, true);
            break;
        }
        case META_TEXTOUT: {
            // The length, the string padded to whole words, then the position.
            const auto f = a.fields<1>();
            if (!f) return false;
            const std::uint16_t length = f->u(0);
            ByteReader reader(a.after(1));
            // The string is padded to an even length, so a length of 5 takes 6 bytes.
            const auto string = reader.take((std::uint64_t(length) + 1) & ~std::uint64_t(1));
            const auto place = reader.read<StoredYX>();
            if (!string || !place) return false;
            p_.text({double(place->x), double(place->y)}, Utf8FromAnsi(string->first(length)), {}, 0, nullptr);
            break;
        }
        case META_EXTTEXTOUT: {
            // The position, length and options; the clipping or opaque rectangle when the options
            // name one; the string padded to whole words; then, when they fit, an advance a byte.
            const auto f = a.fields<4>();
            if (!f) return false;
            const double y = f->s(0), x = f->s(1);
            const std::uint16_t length = f->u(2), options = f->u(3);
            // Either option bit 2 or bit 4 means four rectangle words follow at 4..7.
            const bool hasRect = options & 6;
            const auto withRect = hasRect ? a.fields<8>() : std::nullopt;
            if (hasRect && !withRect) return false;
            double rect[4];
            if (withRect)
                for (std::size_t k = 0; k < 4; ++k) rect[k] = withRect->s(4 + k);
            ByteReader reader(a.after(hasRect ? 8 : 4));
            const auto string = reader.take(length);
            if (!string) return false;
            const std::string text = Utf8FromAnsi(*string);
            std::vector<double> dx;
            // An odd length is followed by a padding byte. When the advances are absent, dx stays
            // empty and text() falls back to Pango's own advance.
            if (reader.skip(length & 1u)) {
                if (const auto advances = reader.take(2 * std::uint64_t(length))) {
                    dx.reserve(length);
                    for (ByteReader advanceReader(*advances); const auto advance = advanceReader.read<LEi16>();)
                        dx.push_back(std::int16_t(*advance));
                    // Advances belong to bytes; NUL bytes are dropped and break the pairing.
                    if (std::size_t(g_utf8_strlen(text.c_str(), gssize(text.size()))) != length) dx.clear();
                }
            }
            p_.text({x, y}, text, dx, options, hasRect ? rect : nullptr);
            break;
        }
        case META_PATBLT: {
            const auto f = a.fields<6>();
            if (!f) return false;
            const double h = f->s(2), w = f->s(3), y = f->s(4), x = f->s(5);
            p_.patBlt(x, y, w, h, f->u32(0));
            break;
        }
        case META_BITBLT:
        case META_DIBBITBLT: {
            // The raster operation, a reserved word when there is no bitmap, the source's place,
            // the destination rectangle; then the bitmap.
            const bool withBitmap = sizeWords != 3u + (function >> 8);
            const auto rop = a.fields<2>();
            // The bitmap form has no reserved word, so its source and destination start at word 2
            // instead of 3.
            const auto f = a.fields<6>(withBitmap ? 2 : 3);
            if (!rop || !f) return false;
            const double ys = f->s(0), xs = f->s(1), h = f->s(2), w = f->s(3), y = f->s(4), x = f->s(5);
            if (!withBitmap)
                p_.patBlt(x, y, w, h, rop->u32(0));
            else if (function == META_DIBBITBLT)
                blit(a.after(8), false, rop->u32(0), x, y, w, h, xs, ys, w, h, false);
            break;
        }
        case META_STRETCHBLT:
        case META_DIBSTRETCHBLT: {
            // As a blit, with the source's size before its place.
            const bool withBitmap = sizeWords != 3u + (function >> 8);
            const auto rop = a.fields<2>();
            const auto f = a.fields<8>(withBitmap ? 2 : 3);
            if (!rop || !f) return false;
            const double hs = f->s(0), ws = f->s(1), ys = f->s(2), xs = f->s(3);
            const double h = f->s(4), w = f->s(5), y = f->s(6), x = f->s(7);
            if (!withBitmap)
                p_.patBlt(x, y, w, h, rop->u32(0));
            else if (function == META_DIBSTRETCHBLT)
                blit(a.after(10), false, rop->u32(0), x, y, w, h, xs, ys, ws, hs, false);
            break;
        }
        case META_STRETCHDIB: {
            const auto f = a.fields<11>();
            if (!f) return false;
            const double hs = f->s(3), ws = f->s(4), ys = f->s(5), xs = f->s(6);
            const double h = f->s(7), w = f->s(8), y = f->s(9), x = f->s(10);
            // Word 2 is the usage (1 for palette indexes), and the bitmap follows the 11 words.
            blit(a.after(11), f->u(2) == 1, f->u32(0), x, y, w, h, xs, ys, ws, hs, true);
            break;
        }
        case META_SETDIBTODEV: {
            const auto f = a.fields<9>();
            if (!f) return false;
            const std::uint16_t usage = f->u(0), scans = f->u(1), startScan = f->u(2);
            const double ys = f->s(3), xs = f->s(4), h = f->s(5), w = f->s(6), y = f->s(7), x = f->s(8);
            // Only `scans` rows from `startScan` up are stored: the header is told so.
            const auto stored = a.after(9);
            std::vector<std::uint8_t> dib(stored.begin(), stored.end());
            const auto size = ReadAt<LE32>(dib, 0);
            const auto height = ReadAt<LEi32>(dib, 8);
            if (size && *size >= 40 && height) {
                // The height's sign is kept. A stored height of 200 with 50 scans becomes 50, and
                // -200 becomes -50.
                const std::uint32_t rows = std::uint32_t(*height < 0 ? -std::int32_t(scans) : std::int32_t(scans));
                for (int k = 0; k < 4; ++k) dib[8 + std::size_t(k)] = std::uint8_t(rows >> (8 * k));
            }
            // The source y is shifted down by startScan because the stored rows begin at that
            // scan.
            blit(dib, usage == 1, 0x00CC0020, x, y, w, h, xs, ys - startScan, w, h, true);
            break;
        }
        default:
            // Unknown functions are skipped without stopping the playing.
            break;  // not drawn (escapes, palette animation, ...)
    }
    return true;
}

}  // namespace

void PlayWmf(std::span<const std::uint8_t> bytes, const FrameInfo& info, Player& player) {
    DcState& dc = player.dc();
    // The mapping starts with the window and the viewport both set to the picture's rectangle, so
    // logical and device units match until a record changes them.
    dc.mapMode = MM_ANISOTROPIC;
    dc.winOrgX = dc.vpOrgX = info.left;
    dc.winOrgY = dc.vpOrgY = info.top;
    dc.winExtX = dc.vpExtX = info.width;
    dc.winExtY = dc.vpExtY = info.height;
    dc.font.family = "Sans";
    player.mappingChanged();
    // The object table is sized from the header's count; add fills its lowest empty slot.
    player.objects().resize(info.objectSlots);

    WmfPlayer wmf(player);
    ByteReader reader(bytes);
    if (!reader.seek(info.recordsAt)) return;
    while (true) {
        const auto head = reader.read<RecordHead>();
        // A size under 3 cannot even hold the record head, so it ends playing, as EOF does.
        if (!head || head->size < 3 || head->function == META_EOF) break;
        // size is at least 3 here, so size - 3 cannot wrap.
        const auto params = reader.take(2 * (std::uint64_t(head->size) - 3));
        // A record whose parameters run past the file, or that its handler finds damaged, stops
        // playing; what was drawn before it stays.
        if (!params || !wmf.record(head->function, head->size, Params(*params))) break;
    }
}

}  // namespace tessary::platform::metafile
