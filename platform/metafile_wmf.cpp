// Windows metafile records (16-bit), with or without the placeable header. Parameters are
// 16-bit words stored in reverse order of the call's arguments (bottom, right, top, left ...).
#include <glib.h>

#include <algorithm>
#include <cmath>

#include "platform/byte_reader.h"
#include "platform/checked_size.h"
#include "platform/load_error.h"
#include "platform/metafile_player.h"

namespace tessary::platform::metafile {

namespace {

// Reads 16-bit Windows metafiles in two passes. ReadWmfFrame takes the picture rectangle from the
// placeable header, or else from the first window extent among the records, and turns it into a
// FrameInfo: the size in hundredths of a millimetre, a device-to-frame matrix, the object slot
// count and the offset of the first record. PlayWmf seeds the Player's DC from that FrameInfo and
// sizes the object table. It then walks records (a 32-bit size in words, a 16-bit function, then
// parameter words) and hands each to WmfPlayer::record. A record that reports damage stops the
// play, and unknown functions are skipped.
constexpr std::uint32_t kPlaceableKey = 0x9AC6CDD7;

// The 22-byte prefix of a placeable file; only key, the four signed rectangle edges and inch are
// used by the code below.
struct PlaceableHeader {
    LE32 key;
    LE16 handle;
    LEi16 left, top, right, bottom;
    LE16 inch;
    LE32 reserved;
    LE16 checksum;
};
// ReadAt reads exactly sizeof bytes, and recordsAt adds sizeof(PlaceableHeader), so the struct
// must match the on-disk size with no padding.
static_assert(sizeof(PlaceableHeader) == 22);

// headerSize counts 16-bit words, so the value 9 accepted by readMetaHeader matches these 18
// bytes; objects becomes FrameInfo::objectSlots.
struct MetaHeader {
    LE16 type, headerSize, version;
    LE32 size;
    LE16 objects;
    LE32 maxRecord;
    LE16 members;
};
static_assert(sizeof(MetaHeader) == 18);

// The BitBlt and StretchBlt cases use the high byte of a function as the parameter word count of
// that record's form without a bitmap.
enum : std::uint16_t {
    META_EOF = 0x0000, META_SETBKCOLOR = 0x0201, META_SETBKMODE = 0x0102, META_SETMAPMODE = 0x0103,
    META_SETROP2 = 0x0104, META_SETPOLYFILLMODE = 0x0106, META_SETTEXTCOLOR = 0x0209, META_SETWINDOWORG = 0x020B,
    META_SETWINDOWEXT = 0x020C, META_SETVIEWPORTORG = 0x020D, META_SETVIEWPORTEXT = 0x020E,
    META_OFFSETWINDOWORG = 0x020F, META_SCALEWINDOWEXT = 0x0410, META_OFFSETVIEWPORTORG = 0x0211,
    META_SCALEVIEWPORTEXT = 0x0412, META_LINETO = 0x0213, META_MOVETO = 0x0214, META_EXCLUDECLIPRECT = 0x0415,
    META_INTERSECTCLIPRECT = 0x0416, META_ARC = 0x0817, META_ELLIPSE = 0x0418, META_PIE = 0x081A,
    META_RECTANGLE = 0x041B, META_ROUNDRECT = 0x061C, META_PATBLT = 0x061D, META_SAVEDC = 0x001E,
    META_SETPIXEL = 0x041F, META_TEXTOUT = 0x0521, META_BITBLT = 0x0922, META_STRETCHBLT = 0x0B23,
    META_POLYGON = 0x0324, META_POLYLINE = 0x0325, META_RESTOREDC = 0x0127, META_FILLREGION = 0x0228,
    META_PAINTREGION = 0x012B, META_SELECTCLIPREGION = 0x012C, META_SELECTOBJECT = 0x012D,
    META_SETTEXTALIGN = 0x012E, META_CHORD = 0x0830, META_EXTTEXTOUT = 0x0A32, META_SETDIBTODEV = 0x0D33,
    META_SELECTPALETTE = 0x0234, META_POLYPOLYGON = 0x0538, META_DIBBITBLT = 0x0940, META_DIBSTRETCHBLT = 0x0B41,
    META_DIBCREATEPATTERNBRUSH = 0x0142, META_STRETCHDIB = 0x0F43, META_DELETEOBJECT = 0x01F0,
    META_CREATEPALETTE = 0x00F7, META_CREATEPATTERNBRUSH = 0x01F9, META_CREATEPENINDIRECT = 0x02FA,
    META_CREATEFONTINDIRECT = 0x02FB, META_CREATEBRUSHINDIRECT = 0x02FC, META_CREATEREGION = 0x06FF,
};

// The parameters of one record: word k, or a failed read that ends the play.
class Params {
public:
    // Holds a view of the record's bytes without owning them, so the metafile buffer must outlive
    // it.
    explicit Params(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    // A trailing odd byte is not counted as a word.
    std::size_t words() const { return bytes_.size() / 2; }
    std::span<const std::uint8_t> bytes() const { return bytes_; }
    // Takes a 64-bit count so callers can pass 1 + 2 * n for any 16-bit n without overflow.
    bool has(std::uint64_t words) const { return words <= bytes_.size() / 2; }
    std::int16_t s(std::size_t k) { return std::int16_t(u(k)); }
    // A read past the end returns 0 and clears ok, which never becomes true again; cases read all
    // their words first and test ok once.
    std::uint16_t u(std::size_t k) {
        const auto v = ReadAt<LE16>(bytes_, 2 * std::uint64_t(k));
        if (!v) ok = false;
        return v ? std::uint16_t(*v) : 0;
    }
    // The low word comes first: words 0x00FF and 0x0012 give 0x001200FF.
    std::uint32_t u32(std::size_t k) { return std::uint32_t(u(k)) | std::uint32_t(u(k + 1)) << 16; }
    bool ok = true;

private:
    std::span<const std::uint8_t> bytes_;
};

// Accepts type 1 or 2, a 9-word header and version 0x0100 or 0x0300; out is left untouched when it
// returns false.
bool readMetaHeader(std::span<const std::uint8_t> bytes, std::size_t at, MetaHeader& out) {
    const auto header = ReadAt<MetaHeader>(bytes, at);
    if (!header) return false;
    if ((header->type != 1 && header->type != 2) || header->headerSize != 9) return false;
    if (header->version != 0x0100 && header->version != 0x0300) return false;
    out = *header;
    return true;
}

}  // namespace

// Returns false, with a note in every case except a missing metafile header without the placeable
// key, when no usable, non-empty and not oversized picture rectangle can be found.
bool ReadWmfFrame(std::span<const std::uint8_t> bytes, FrameInfo& info) {
    MetaHeader header;
    // Fewer than 4 bytes fails this read and takes the non-placeable path, which then fails in
    // readMetaHeader.
    const auto key = ReadAt<LE32>(bytes, 0);
    if (key && *key == kPlaceableKey) {
        const auto placeable = ReadAt<PlaceableHeader>(bytes, 0);
        if (!placeable) {
            NoteDamaged("WMF", "placeable header cut short");
            return false;
        }
        // The metafile header must follow the 22-byte placeable header directly.
        if (!readMetaHeader(bytes, sizeof(PlaceableHeader), header)) {
            NoteDamaged("WMF", "no metafile header after the placeable header");
            return false;
        }
        // Zero would divide by zero in the size computation below.
        if (placeable->inch == 0) {
            NoteDamaged("WMF", "0 units per inch");
            return false;
        }
        info.left = placeable->left, info.top = placeable->top;
        // Computed in double because the difference of two int16 values can reach 65535; right <
        // left gives a negative width, which fabs handles below.
        info.width = double(placeable->right) - placeable->left;
        info.height = double(placeable->bottom) - placeable->top;
        info.devicePerInchX = info.devicePerInchY = placeable->inch;
        // 22 + 18 = 40 bytes.
        info.recordsAt = sizeof(PlaceableHeader) + 18;
    } else {
        if (!readMetaHeader(bytes, 0, header)) return false;
        info.recordsAt = 18;
        // No stated size: the first window extent (and the origin set before it) at 96 per inch.
        double orgX = 0, orgY = 0;
        bool found = false;
        // Scans records only to find the picture size; no drawing happens here.
        for (std::size_t at = info.recordsAt; !found;) {
            const auto size = ReadAt<LE32>(bytes, at);
            const auto function = ReadAt<LE16>(bytes, at + 4);
            // Every record is at least 3 words (size and function), and a smaller size could leave
            // at unchanged and loop forever.
            if (!size || !function || *size < 3 || *function == META_EOF) break;
            // Parameters are stored in reverse, so the word at +6 is y and the one at +8 is x;
            // either read fails near the end of the buffer.
            const auto y = ReadAt<LEi16>(bytes, at + 6), x = ReadAt<LEi16>(bytes, at + 8);
            // A later origin replaces an earlier one; only origins met before the first extent
            // affect the rectangle.
            if (*function == META_SETWINDOWORG && x && y) orgX = *x, orgY = *y;
            if (*function == META_SETWINDOWEXT && x && y) {
                info.left = orgX, info.top = orgY, info.width = *x, info.height = *y;
                found = true;
            }
            // CheckedSize keeps a huge size from wrapping around into an earlier offset.
            const CheckedSize next = CheckedSize(at) + CheckedSize(*size) * 2;
            if (!next.fitsIn(bytes.size())) break;
            at = next.raw();
        }
        if (!found) {
            NoteUnsupported("WMF", "no picture size (neither a placeable header nor a window extent)");
            return false;
        }
        // Files without a placeable header are taken at 96 logical units per inch.
        info.devicePerInchX = info.devicePerInchY = 96;
    }
    if (info.width == 0 || info.height == 0) {
        NoteDamaged("WMF", "the picture's rectangle is empty");
        return false;
    }
    info.objectSlots = header.objects;
    // Hundredths of a millimetre, 2540 per inch: a width of 1440 at 1440 per inch gives 2540, as
    // does a width of 96 at 96 per inch.
    const double w = std::fabs(info.width) * 2540 / info.devicePerInchX;
    const double h = std::fabs(info.height) * 2540 / info.devicePerInchY;
    // Checked before the casts to int32 below, which could not hold larger values.
    if (w > INT32_MAX || h > INT32_MAX) {
        NoteDamaged("WMF", "the picture is too large");
        return false;
    }
    // Each side is at least 1 so the frame is never zero-sized.
    info.frame = {MetafileFormat::Wmf, std::int32_t(std::lround(std::max(1.0, w))), std::int32_t(std::lround(std::max(1.0, h)))};
    // Device units are the picture rectangle's logical units.
    const double sx = info.frame.widthHimetric / info.width, sy = info.frame.heightHimetric / info.height;
    // Maps x to (x - left) * sx: with left 100, width 200 and a frame 2540 wide, sx is 12.7, so x
    // = 100 goes to 0 and x = 300 to 2540; a negative width gives a negative sx and flips the
    // axis.
    cairo_matrix_init(&info.deviceToFrame, sx, 0, 0, sy, -info.left * sx, -info.top * sy);
    return true;
}

namespace {

// Translates one record at a time into Player calls and the DC state; it keeps a reference to the
// Player, which must outlive it.
class WmfPlayer {
public:
    WmfPlayer(Player& player) : p_(player) {}

    // False: the record is damaged; playing stops.
    bool record(std::uint16_t function, std::uint32_t sizeWords, Params& a);

private:
    // The lowest free slot, as the platform fills its table.
    void add(Object&& object) {
        // With every slot taken the object is dropped; add never grows the table past the size set
        // in PlayWmf.
        auto& table = p_.objects();
        for (auto& slot : table) {
            if (std::holds_alternative<std::monostate>(slot)) {
                slot = std::move(object);
                return;
            }
        }
    }
    // Null for an index past the table or a freed slot; the pointer stays valid only while the
    // table is not resized.
    Object* at(std::uint16_t index) {
        auto& table = p_.objects();
        if (index >= table.size() || std::holds_alternative<std::monostate>(table[index])) return nullptr;
        return &table[index];
    }
    void blit(std::span<const std::uint8_t> dib, bool paletteIndexes, std::uint32_t rop, double x, double y,
              double cx, double cy, double xs, double ys, double cxs, double cys, bool sourceFromBottom);

    Player& p_;
};

// Draws nothing when the packed DIB fails to decode.
void WmfPlayer::blit(std::span<const std::uint8_t> dib, bool paletteIndexes, std::uint32_t rop, double x, double y,
                     double cx, double cy, double xs, double ys, double cxs, double cys, bool sourceFromBottom) {
    const auto bitmap = DecodePackedDib(dib, paletteIndexes, p_.dc().palette);
    if (!bitmap) return;
    // For bottom-up bitmaps a source y counted from the bottom is flipped: height 100, ys 10 and
    // cys 20 give ys = 70.
    if (sourceFromBottom && bitmap->bottomUp) ys = bitmap->height - ys - cys;
    p_.bitmap(&*bitmap, x, y, cx, cy, xs, ys, cxs, cys, rop);
}

// Ends by returning a.ok, so any out-of-range parameter read stops play even in cases that only
// break.
bool WmfPlayer::record(std::uint16_t function, std::uint32_t sizeWords, Params& a) {
    DcState& dc = p_.dc();
    switch (function) {
    case META_SETBKCOLOR: dc.backColour = a.u32(0); break;
    case META_SETTEXTCOLOR: dc.textColour = a.u32(0); break;
    case META_SETBKMODE: dc.backMode = a.u(0); break;
    case META_SETMAPMODE: {
        // Without a mapping mode of its own a metafile is scaled to its picture rectangle.
        const int mode = a.u(0);
        if (a.ok) p_.setMapMode(mode == MM_TEXT ? MM_ANISOTROPIC : mode);
        break;
    }
    case META_SETROP2: dc.rop2 = a.u(0); break;
    case META_SETPOLYFILLMODE: dc.polyFillMode = a.u(0); break;
    case META_SETTEXTALIGN: dc.textAlign = a.u(0); break;
    case META_SETWINDOWORG: {
        // Point parameters are stored y first, then x.
        const double y = a.s(0), x = a.s(1);
        // mappingChanged follows every direct origin change so the Player can recompute its
        // mapping.
        if (a.ok) dc.winOrgX = x, dc.winOrgY = y, p_.mappingChanged();
        break;
    }
    case META_SETWINDOWEXT: {
        const double y = a.s(0), x = a.s(1);
        if (a.ok) p_.setWindowExt(x, y);
        break;
    }
    case META_SETVIEWPORTORG: {
        const double y = a.s(0), x = a.s(1);
        if (a.ok) dc.vpOrgX = x, dc.vpOrgY = y, p_.mappingChanged();
        break;
    }
    case META_SETVIEWPORTEXT: {
        const double y = a.s(0), x = a.s(1);
        if (a.ok) p_.setViewportExt(x, y);
        break;
    }
    case META_OFFSETWINDOWORG: {
        const double y = a.s(0), x = a.s(1);
        if (a.ok) dc.winOrgX += x, dc.winOrgY += y, p_.mappingChanged();
        break;
    }
    case META_OFFSETVIEWPORTORG: {
        const double y = a.s(0), x = a.s(1);
        if (a.ok) dc.vpOrgX += x, dc.vpOrgY += y, p_.mappingChanged();
        break;
    }
    case META_SCALEWINDOWEXT:
    case META_SCALEVIEWPORTEXT: {
        // Stored in reverse: y denominator, y numerator, x denominator, x numerator.
        const double yDen = a.s(0), yNum = a.s(1), xDen = a.s(2), xNum = a.s(3);
        if (!a.ok) break;
        if (function == META_SCALEWINDOWEXT)
            p_.scaleWindowExt(xNum, xDen, yNum, yDen);
        else
            p_.scaleViewportExt(xNum, xDen, yNum, yDen);
        break;
    }
    case META_MOVETO:
    case META_LINETO: {
        const double y = a.s(0), x = a.s(1);
        if (!a.ok) break;
        if (function == META_MOVETO)
            p_.moveTo({x, y});
        else
            p_.lineTo({x, y});
        break;
    }
    case META_EXCLUDECLIPRECT:
    case META_INTERSECTCLIPRECT:
    case META_RECTANGLE:
    case META_ELLIPSE: {
        // Stored bottom, right, top, left.
        const double b = a.s(0), r = a.s(1), t = a.s(2), l = a.s(3);
        if (!a.ok) break;
        if (function == META_EXCLUDECLIPRECT) p_.excludeClipRect(l, t, r, b);
        if (function == META_INTERSECTCLIPRECT) p_.intersectClipRect(l, t, r, b);
        if (function == META_RECTANGLE) p_.rectangle(l, t, r, b);
        if (function == META_ELLIPSE) p_.ellipse(l, t, r, b);
        break;
    }
    case META_ROUNDRECT: {
        // The corner width and height come before the rectangle.
        const double h = a.s(0), w = a.s(1), b = a.s(2), r = a.s(3), t = a.s(4), l = a.s(5);
        if (a.ok) p_.roundRect(l, t, r, b, w, h);
        break;
    }
    case META_ARC:
    case META_PIE:
    case META_CHORD: {
        // The end point comes first, then the start point, then the bounding rectangle.
        const double ye = a.s(0), xe = a.s(1), ys = a.s(2), xs = a.s(3);
        const double b = a.s(4), r = a.s(5), t = a.s(6), l = a.s(7);
        if (!a.ok) break;
        const auto kind = function == META_ARC   ? Player::ArcKind::Arc
                          : function == META_PIE ? Player::ArcKind::Pie
                                                 : Player::ArcKind::Chord;
        p_.arc(kind, l, t, r, b, {xs, ys}, {xe, ye});
        break;
    }
    case META_SETPIXEL: {
        // Colour in words 0 and 1, then y and x.
        const Colour c = a.u32(0);
        const double y = a.s(2), x = a.s(3);
        if (a.ok) p_.setPixel({x, y}, c);
        break;
    }
    case META_POLYGON:
    case META_POLYLINE: {
        const std::uint16_t n = a.u(0);
        // The count is checked against the record before anything is allocated, so a bogus count
        // cannot force a large allocation.
        if (!a.ok || !a.has(1 + 2 * std::uint64_t(n))) return false;
        std::vector<Point> points(n);
        // Point arrays are stored x then y, not reversed.
        for (std::size_t i = 0; i < n; ++i) points[i] = {double(a.s(1 + 2 * i)), double(a.s(2 + 2 * i))};
        if (function == META_POLYGON)
            p_.polygon(points);
        else
            p_.polyline(points, false);
        break;
    }
    case META_POLYPOLYGON: {
        const std::uint16_t polygons = a.u(0);
        if (!a.ok || !a.has(1 + std::uint64_t(polygons))) return false;
        std::vector<std::uint32_t> counts(polygons);
        std::uint64_t total = 0;
        // Each count is at most 65535, so the 64-bit total cannot overflow for at most 65535
        // polygons.
        for (std::size_t i = 0; i < polygons; ++i) total += counts[i] = a.u(1 + i);
        // Checks that all points fit before allocating for them.
        if (!a.has(1 + std::uint64_t(polygons) + 2 * total)) return false;
        std::vector<Point> points(total);
        const std::size_t base = 1 + polygons;
        for (std::size_t i = 0; i < total; ++i)
            points[i] = {double(a.s(base + 2 * i)), double(a.s(base + 2 * i + 1))};
        p_.polyPolygon(points, counts);
        break;
    }
    case META_SAVEDC: p_.saveDc(); break;
    case META_RESTOREDC: {
        // Signed; the value is passed on to the Player unchanged.
        const std::int16_t which = a.s(0);
        if (a.ok) p_.restoreDc(which);
        break;
    }
    case META_SELECTOBJECT:
    case META_SELECTCLIPREGION:
    case META_SELECTPALETTE: {
        const std::uint16_t index = a.u(0);
        if (!a.ok) break;
        Object* object = at(index);
        if (function == META_SELECTCLIPREGION) {
            // An empty index or one holding anything but a Region passes null to the Player.
            const Region* region = object ? std::get_if<Region>(object) : nullptr;
            p_.selectClipRegion(region, 5, true);
            break;
        }
        // Pens, brushes, fonts and palettes are copied into the DC; a Region selected this way
        // becomes the clip, as in SelectClipRegion.
        if (!object) break;
        if (auto* pen = std::get_if<Pen>(object)) dc.pen = *pen;
        if (auto* brush = std::get_if<Brush>(object)) dc.brush = *brush;
        if (auto* font = std::get_if<Font>(object)) dc.font = *font;
        if (auto* palette = std::get_if<Palette>(object)) dc.palette = *palette;
        if (auto* region = std::get_if<Region>(object)) p_.selectClipRegion(region, 5, true);
        break;
    }
    case META_DELETEOBJECT: {
        const std::uint16_t index = a.u(0);
        // An index past the table is ignored; the freed slot is the first one add reuses.
        if (a.ok && index < p_.objects().size()) p_.objects()[index] = std::monostate{};
        break;
    }
    // Word 0 is the style, word 1 the width, word 2 is not read, and the colour is in words 3 and
    // 4.
    case META_CREATEPENINDIRECT: {
        Pen pen;
        pen.style = a.u(0);
        pen.width = a.s(1);
        pen.colour = a.u32(3);
        // Returning before add keeps a damaged record from taking a slot; play stops anyway.
        if (!a.ok) return false;
        // A negative width is treated as its magnitude.
        pen.width = std::fabs(pen.width);
        add(std::move(pen));
        break;
    }
    // Word 0 is the style, words 1 and 2 the colour, and word 3 the hatch.
    case META_CREATEBRUSHINDIRECT: {
        Brush brush;
        brush.style = a.u(0);
        brush.colour = a.u32(1);
        brush.hatch = a.u(3);
        if (!a.ok) return false;
        add(std::move(brush));
        break;
    }
    case META_DIBCREATEPATTERNBRUSH: {
        Brush brush;
        brush.style = BS_DIBPATTERN;
        // Usage 1 means the DIB's colours are indexes into the current palette; the DIB itself
        // starts at byte 4.
        const std::uint16_t usage = a.u(1);
        if (!a.ok) return false;
        if (auto bitmap = DecodePackedDib(a.bytes().subspan(4), usage == 1, dc.palette))
            brush.pattern = std::move(*bitmap);
        else
            brush.style = BS_SOLID, brush.colour = 0;
        add(std::move(brush));
        break;
    }
    // No parameters are read; the slot is filled so later indexes stay aligned.
    case META_CREATEPATTERNBRUSH: {
        // A device-dependent bitmap: its slot is taken, drawn as a grey.
        Brush brush;
        brush.colour = 0x808080;
        add(std::move(brush));
        break;
    }
    case META_CREATEFONTINDIRECT: {
        // Nine words guarantee that bytes 10 to 13 exist and that the face name may start at byte
        // 18, even if it is empty.
        if (!a.has(9)) return false;
        Font font;
        font.height = a.s(0);
        font.width = a.s(1);
        font.escapement = a.s(2);
        // Word 3 is not read.
        font.weight = a.s(4);
        const auto bytes = a.bytes();
        font.italic = bytes[10], font.underline = bytes[11], font.strikeOut = bytes[12], font.charSet = bytes[13];
        // At most 32 bytes, cut at the first NUL below.
        const auto face = bytes.subspan(18, std::min<std::size_t>(32, bytes.size() - 18));
        const auto end = std::find(face.begin(), face.end(), std::uint8_t(0));
        const std::string name = Utf8FromAnsi(std::span(face.begin(), end));
        font.family = gdi::detail::FontFamilyFor(name);
        add(std::move(font));
        break;
    }
    case META_CREATEPALETTE: {
        // Word 1 is the entry count and entries are 4 bytes from byte 4; has(2 + 2n) covers
        // exactly those bytes.
        const std::uint16_t n = a.u(1);
        if (!a.ok || !a.has(2 + 2 * std::uint64_t(n))) return false;
        std::vector<Colour> colours(n);
        const auto bytes = a.bytes();
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t e = 4 + 4 * i;
            // The fourth byte of each entry is dropped, and the first byte becomes the low byte:
            // bytes 0x10, 0x20, 0x30 give 0x302010.
            colours[i] = Colour(bytes[e]) | Colour(bytes[e + 1]) << 8 | Colour(bytes[e + 2]) << 16;
        }
        // Held through a shared pointer to const, so selecting the palette into the DC shares the
        // colours rather than copying them.
        add(Palette{std::make_shared<const std::vector<Colour>>(std::move(colours))});
        break;
    }
    case META_CREATEREGION: {
        // Scans of (left, right) pairs between a top and a bottom.
        Region region;
        // The scan count is word 5, and scans start at word 11.
        const std::uint16_t scans = a.u(5);
        if (!a.ok) return false;
        std::size_t w = 11;
        // A short record ends the loop early, and the region built so far is still added.
        for (std::uint16_t s = 0; s < scans && a.has(w + 3); ++s) {
            const std::uint16_t count = a.u(w);
            const double top = a.s(w + 1), bottom = a.s(w + 2);
            // Requires the count coordinate words plus the trailing count word.
            if (!a.has(w + 3 + std::uint64_t(count) + 1)) break;
            // With an odd count the last coordinate is ignored.
            for (std::size_t k = 0; k + 1 < count; k += 2)
                region.rects.push_back({double(a.s(w + 3 + k)), top, double(a.s(w + 4 + k)), bottom});
            // Skips count, top, bottom, the coordinates and the trailing count: a count of 2 moves
            // w on by 6.
            w += 4 + count;
        }
        add(std::move(region));
        break;
    }
    case META_FILLREGION:
    case META_PAINTREGION: {
        const std::uint16_t regionIndex = a.u(0);
        // PaintRegion has no brush index and uses the DC's current brush.
        const std::uint16_t brushIndex = function == META_FILLREGION ? a.u(1) : 0;
        if (!a.ok) break;
        const Object* region = at(regionIndex);
        if (!region || !std::holds_alternative<Region>(*region)) break;
        const Brush* brush = &dc.brush;
        if (function == META_FILLREGION) {
            const Object* object = at(brushIndex);
            // A FillRegion index that is empty or holds no Brush draws nothing.
            brush = object ? std::get_if<Brush>(object) : nullptr;
        }
        if (brush) p_.fillRegion(std::get<Region>(*region), *brush, true);
        break;
    }
    case META_TEXTOUT: {
        const std::uint16_t length = a.u(0);
        // The string is padded to whole words: a length of 5 takes 3 words, so y is word 4 and x
        // word 5.
        const std::size_t stringWords = (std::size_t(length) + 1) / 2;
        if (!a.ok || !a.has(1 + stringWords + 2)) return false;
        const double y = a.s(1 + stringWords), x = a.s(2 + stringWords);
        // The text bytes start right after the length word, at byte 2.
        p_.text({x, y}, Utf8FromAnsi(a.bytes().subspan(2, length)), {}, 0, nullptr);
        break;
    }
    case META_EXTTEXTOUT: {
        // Unlike TextOut, the position comes first here, y then x.
        const double y = a.s(0), x = a.s(1);
        const std::uint16_t length = a.u(2), options = a.u(3);
        if (!a.ok) return false;
        std::size_t at = 8;
        double rect[4];
        // With either option bit 2 or 4 set, a 4-word rectangle follows in words 4 to 7 and the
        // text moves from byte 8 to byte 16.
        const bool hasRect = options & 6;
        if (hasRect) {
            if (!a.has(8)) return false;
            for (int k = 0; k < 4; ++k) rect[k] = a.s(4 + std::size_t(k));
            at += 8;
        }
        if (at + length > a.bytes().size()) return false;
        const std::string text = Utf8FromAnsi(a.bytes().subspan(at, length));
        // The text is padded to an even byte count before the optional advances.
        at += (std::size_t(length) + 1) & ~std::size_t(1);
        std::vector<double> dx;
        // Advances are used only when the record has a full word for every byte of text.
        if (a.bytes().size() >= at + 2 * std::size_t(length)) {
            dx.resize(length);
            // at is even here, so at / 2 is the word index of the first advance.
            for (std::size_t i = 0; i < length; ++i) dx[i] = a.s(at / 2 + i);
            // Advances belong to bytes; NUL bytes are dropped and break the pairing.
            if (std::size_t(g_utf8_strlen(text.c_str(), gssize(text.size()))) != length) dx.clear();
        }
        p_.text({x, y}, text, dx, options, hasRect ? rect : nullptr);
        break;
    }
    case META_PATBLT: {
        // Raster operation in words 0 and 1, then height, width, y and x.
        const std::uint32_t rop = a.u32(0);
        const double h = a.s(2), w = a.s(3), y = a.s(4), x = a.s(5);
        if (a.ok) p_.patBlt(x, y, w, h, rop);
        break;
    }
    case META_BITBLT:
    case META_DIBBITBLT: {
        const std::uint32_t rop = a.u32(0);
        // A META_BITBLT without a bitmap is 3 + 9 = 12 words long; any other size means a bitmap
        // is present and the reserved word is absent, so the coordinates start at word 2 instead
        // of 3.
        const bool withBitmap = sizeWords != 3u + (function >> 8);
        const std::size_t k = withBitmap ? 2 : 3;
        const double ys = a.s(k), xs = a.s(k + 1), h = a.s(k + 2), w = a.s(k + 3), y = a.s(k + 4), x = a.s(k + 5);
        if (!a.ok) return false;
        if (!withBitmap)
            p_.patBlt(x, y, w, h, rop);
        else if (function == META_DIBBITBLT)
            blit(a.bytes().subspan(16), false, rop, x, y, w, h, xs, ys, w, h, false);
        break;
    }
    case META_STRETCHBLT:
    case META_DIBSTRETCHBLT: {
        const std::uint32_t rop = a.u32(0);
        // For stretch records the bitmap-less form is 3 + 11 = 14 words.
        const bool withBitmap = sizeWords != 3u + (function >> 8);
        const std::size_t k = withBitmap ? 2 : 3;
        const double hs = a.s(k), ws = a.s(k + 1), ys = a.s(k + 2), xs = a.s(k + 3);
        const double h = a.s(k + 4), w = a.s(k + 5), y = a.s(k + 6), x = a.s(k + 7);
        if (!a.ok) return false;
        if (!withBitmap)
            p_.patBlt(x, y, w, h, rop);
        else if (function == META_DIBSTRETCHBLT)
            blit(a.bytes().subspan(20), false, rop, x, y, w, h, xs, ys, ws, hs, false);
        break;
    }
    case META_STRETCHDIB: {
        const std::uint32_t rop = a.u32(0);
        const std::uint16_t usage = a.u(2);
        const double hs = a.s(3), ws = a.s(4), ys = a.s(5), xs = a.s(6);
        const double h = a.s(7), w = a.s(8), y = a.s(9), x = a.s(10);
        if (!a.ok) return false;
        // The DIB follows 11 words, at byte 22; usage 1 selects palette indexes, and the source y
        // is counted from the bottom.
        blit(a.bytes().subspan(22), usage == 1, rop, x, y, w, h, xs, ys, ws, hs, true);
        break;
    }
    case META_SETDIBTODEV: {
        const std::uint16_t usage = a.u(0);
        // Words 1 and 2 are not read.
        const double ys = a.s(3), xs = a.s(4), h = a.s(5), w = a.s(6), y = a.s(7), x = a.s(8);
        if (!a.ok) return false;
        // Uses a fixed raster operation, copies the source at its own size, and reads the DIB from
        // byte 18.
        blit(a.bytes().subspan(18), usage == 1, 0x00CC0020, x, y, w, h, xs, ys, w, h, true);
        break;
    }
    default: break;  // not drawn (escapes, palette animation, ...)
    }
    return a.ok;
}

}  // namespace

// Window and viewport both start as the picture rectangle, so logical units equal device units
// until the file changes the mapping; info.deviceToFrame then carries them into the frame.
void PlayWmf(std::span<const std::uint8_t> bytes, const FrameInfo& info, Player& player) {
    DcState& dc = player.dc();
    dc.mapMode = MM_ANISOTROPIC;
    dc.winOrgX = dc.vpOrgX = info.left;
    dc.winOrgY = dc.vpOrgY = info.top;
    dc.winExtX = dc.vpExtX = info.width;
    dc.winExtY = dc.vpExtY = info.height;
    dc.font.family = "Sans";
    player.mappingChanged();
    // Every slot starts empty, so the first created object lands in slot 0.
    player.objects().resize(info.objectSlots);

    WmfPlayer wmf(player);
    std::size_t at = info.recordsAt;
    while (true) {
        const auto size = ReadAt<LE32>(bytes, at);
        const auto function = ReadAt<LE16>(bytes, at + 4);
        // Ends on the same conditions as the size scan in ReadWmfFrame.
        if (!size || !function || *size < 3 || *function == META_EOF) break;
        const CheckedSize end = CheckedSize(at) + CheckedSize(*size) * 2;
        if (!end.fitsIn(bytes.size())) break;
        // size >= 3 makes end at least at + 6, so the parameter span, which excludes the 6-byte
        // record header, never has a negative length.
        Params params(bytes.subspan(at + 6, std::size_t(end.raw()) - at - 6));
        // Stops at the first damaged record; what was drawn before it stays drawn.
        if (!wmf.record(*function, *size, params)) break;
        at = std::size_t(end.raw());
    }
}

}  // namespace tessary::platform::metafile
