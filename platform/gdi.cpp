// Handle table, bitmap sections, drawing contexts and object selection.
#include "platform/gdi.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <variant>

#include "base/aligned_buffer.h"
#include "base/checked_size.h"
#include "platform/gdi_objects.h"
#include "platform/metafile/metafile.h"

namespace tessary::gdi {
using namespace detail;

namespace {

// One table slot: the kind of object is the variant's alternative, and stock objects are shared
// and never deleted.
struct Object {
    std::variant<Surface, Brush, DeviceContext, Region, Font, Metafile> value;
    bool stock = false;
};

// Maps handles to objects for the whole process; objects live on the heap, so pointers from find()
// stay valid while other handles are added or removed.
class HandleTable {
public:
    HandleTable() {
        // The stock 1x1 monochrome bitmap every new memory context holds.
        Surface stock;
        stock.width = stock.height = 1;
        stock.bitsPixel = 1;
        // A 1-pixel row at 1 bit still takes a whole 4-byte padded row, hence stride 4 and a
        // 4-byte buffer.
        stock.stride = 4;
        stock.isSection = false;
        stock.palette = {RGBQUAD{0, 0, 0, 0}, RGBQUAD{255, 255, 255, 0}};
        stock.buffer = platform::AlignedBuffer(4);
        // Stock objects are made first, so they get the lowest handles; they are not counted as
        // live.
        stockBitmap = add(std::move(stock), true);
        // The font contexts start with, like the platform's system font.
        Font font;
        font.description.lfHeight = -13;
        font.description.lfWeight = FW_NORMAL;
        // Five bytes copy "Sans" and its terminating NUL.
        std::memcpy(font.description.lfFaceName, "Sans", 5);
        stockFont = add(std::move(font), true);
        DeviceContext screen;
        screen.isScreen = true;
        screen.font = stockFont;
        screenDC = add(std::move(screen), true);
    }

    template <class T>
    HGDIOBJ add(T&& value, bool stock = false) {
        // The object is built before the lock is taken, so only the map insertion is serialised.
        auto obj = std::make_unique<Object>();
        obj->value = std::forward<T>(value);
        obj->stock = stock;
        std::lock_guard guard(lock_);
        const HGDIOBJ h = next_;
        // Starting at 0x1000 and stepping by 4 gives 0x1000, 0x1004, ... so 0 never names an
        // object and can mean failure.
        next_ += 4;  // handles look like the platform's: non-zero, aligned
        objects_.emplace(h, std::move(obj));
        if (!stock) live_.fetch_add(1, std::memory_order_relaxed);
        return h;
    }

    // The object stays where it is until removed: only the map is guarded, and an object
    // belongs to the one thread whose container made it (stock objects are never changed).
    Object* find(HGDIOBJ h) {
        // The raw pointer outlives the lock; the caller must not hold it across a remove() of the
        // same handle.
        std::lock_guard guard(lock_);
        auto it = objects_.find(h);
        return it == objects_.end() ? nullptr : it->second.get();
    }

    void remove(HGDIOBJ h) {
        // Declared before the guard, so it is destroyed after the guard unlocks, taking the
        // object's memory with it.
        std::unique_ptr<Object> doomed;  // freed outside the lock: a picture's buffer can be large
        std::lock_guard guard(lock_);
        auto it = objects_.find(h);
        if (it == objects_.end()) return;
        if (!it->second->stock) live_.fetch_sub(1, std::memory_order_relaxed);
        doomed = std::move(it->second);
        objects_.erase(it);
    }

    // Relaxed ordering is enough: the count is a tally for leak checks and orders nothing else.
    std::size_t live() const { return live_.load(std::memory_order_relaxed); }

    HBITMAP stockBitmap = 0;
    HFONT stockFont = 0;
    HDC screenDC = 0;

private:
    // Containers load on several threads at once (the viewer decodes ahead on a worker).
    std::mutex lock_;
    std::unordered_map<HGDIOBJ, std::unique_ptr<Object>> objects_;
    HGDIOBJ next_ = 0x1000;
    std::atomic<std::size_t> live_ = 0;
};

// Built on first use, with its stock objects, in a thread-safe static initialisation.
HandleTable& table() {
    static HandleTable t;
    return t;
}

// Null both for an unknown handle and for a handle of another kind, so each typed lookup doubles
// as a type check.
template <class T>
T* as(HGDIOBJ h) {
    Object* o = table().find(h);
    return o ? std::get_if<T>(&o->value) : nullptr;
}

// Shared by sections and device-dependent bitmaps; answers 0 for a non-positive size, an oversized
// image or a failed allocation, and a refused adopted buffer is left with its owner.
HBITMAP makeSurface(int width, int height, int bitsPixel, bool topDown, bool isSection,
                    const RGBQUAD* colours, std::size_t colourCount,
                    platform::Contents contents = platform::Contents::zero,
                    platform::AlignedBuffer* adopted = nullptr) {
    if (width <= 0 || height <= 0) return 0;
    // Same limit as the 32-bit size field of a bitmap description.
    const platform::CheckedSize rowBytes = platform::PaddedRowBytes(width, std::uint64_t(bitsPixel));
    const auto stride = rowBytes.value(platform::kMaxImageBytes);
    const auto bytes = platform::BufferBytes(rowBytes, height).value(platform::kMaxImageBytes);
    if (!stride || !bytes) return 0;
    Surface s;
    s.width = width;
    s.height = height;
    s.bitsPixel = std::uint16_t(bitsPixel);
    s.stride = std::int32_t(*stride);
    s.topDown = topDown;
    s.isSection = isSection;
    if (bitsPixel <= 8) {
        // Indexed surfaces always get a full table of 2^bits entries; entries past the given
        // colours stay black.
        s.palette.assign(std::size_t(1) << bitsPixel, RGBQUAD{});
        for (std::size_t i = 0; i < colourCount && i < s.palette.size(); ++i) s.palette[i] = colours[i];
    }
    if (adopted) {
        // An adopted buffer must cover every row; a smaller one is refused without being moved
        // from.
        if (!adopted->data() || adopted->size() < *bytes) return 0;
        s.buffer = std::move(*adopted);
    } else {
        s.buffer = platform::AlignedBuffer(*bytes, contents);
    }
    if (!s.buffer.data()) return 0;
    return table().add(std::move(s));
}

}  // namespace

namespace detail {
Surface* surfaceOf(HGDIOBJ handle) { return as<Surface>(handle); }
Brush* brushOf(HGDIOBJ handle) { return as<Brush>(handle); }
Font* fontOf(HGDIOBJ handle) { return as<Font>(handle); }
// Falls back to the stock font when the context's font has been deleted, so text drawing always
// has a font.
const Font& fontIn(const DeviceContext& dc) {
    if (const Font* f = fontOf(dc.font)) return *f;
    return *fontOf(table().stockFont);
}
DeviceContext* contextOf(HDC handle) { return as<DeviceContext>(handle); }
Region* regionOf(HGDIOBJ handle) { return as<Region>(handle); }
const Metafile* metafileOf(HGDIOBJ handle) { return as<Metafile>(handle); }
HRGN addRegion(Region&& region) { return table().add(std::move(region)); }
// Null for the screen's context and for a bitmap handle that no longer exists, so callers treat
// both as nothing to draw into.
Surface* targetOf(HDC handle) {
    DeviceContext* dc = contextOf(handle);
    if (!dc || dc->isScreen) return nullptr;
    return surfaceOf(dc->bitmap);
}
}  // namespace detail

namespace {
HBITMAP createSection(const BITMAPINFO* info, std::uint32_t usage, void** bits, platform::Contents contents,
                      platform::AlignedBuffer* adopted = nullptr) {
    // Cleared first, so every failure path leaves *bits null.
    if (bits) *bits = nullptr;
    if (!info || usage != DIB_RGB_COLORS) return 0;
    const BITMAPINFOHEADER& h = info->bmiHeader;
    if (h.biCompression != BI_RGB || h.biPlanes != 1) return 0;
    switch (h.biBitCount) {
        case 1: case 4: case 8: case 16: case 24: case 32: break;
        default: return 0;
    }
    // Negating INT32_MIN overflows, so that height is refused before taking the absolute value.
    if (h.biHeight == INT32_MIN) return 0;
    const int height = h.biHeight < 0 ? -h.biHeight : h.biHeight;
    std::size_t colours = 0;
    if (h.biBitCount <= 8) {
        // biClrUsed 0 means a full table (256 for 8 bits); larger counts are capped at the 256
        // entries BITMAPINFO holds.
        colours = h.biClrUsed ? h.biClrUsed : (std::size_t(1) << h.biBitCount);
        if (colours > 256) colours = 256;
    }
    // A negative biHeight selects top-down row order.
    HBITMAP bmp = makeSurface(h.biWidth, height, h.biBitCount, h.biHeight < 0, true,
                              info->bmiColors, colours, contents, adopted);
    if (bmp && bits) *bits = surfaceOf(bmp)->bits();
    return bmp;
}
}  // namespace

HBITMAP CreateDIBSection(HDC, const BITMAPINFO* info, std::uint32_t usage, void** bits, void*,
                         std::uint32_t) {
    return createSection(info, usage, bits, platform::Contents::zero);
}

HBITMAP CreateDIBSectionToOverwrite(const BITMAPINFO* info, void** bits) {
    return createSection(info, DIB_RGB_COLORS, bits, platform::Contents::unspecified);
}

// The pixels are taken by value: when the section is refused, the buffer is freed as this call
// returns.
HBITMAP CreateDIBSectionAdopting(const BITMAPINFO* info, platform::AlignedBuffer pixels, void** bits) {
    return createSection(info, DIB_RGB_COLORS, bits, platform::Contents::zero, &pixels);
}

HBITMAP CreateCompatibleBitmap(HDC, int width, int height) {
    // Always 32 bits and bottom-up, whatever context is passed.
    return makeSurface(width, height, 32, false, false, nullptr, 0);
}

HDC GetDC(HWND) { return table().screenDC; }

int ReleaseDC(HWND, HDC dc) { return dc == table().screenDC ? 1 : 0; }

// Every memory context starts on the shared stock bitmap and the stock font.
HDC CreateCompatibleDC(HDC) {
    DeviceContext dc;
    dc.bitmap = table().stockBitmap;
    dc.font = table().stockFont;
    return table().add(std::move(dc));
}

bool DeleteDC(HDC handle) {
    DeviceContext* dc = contextOf(handle);
    if (!dc || dc->isScreen) return false;
    // Releasing the bitmap's claim lets it be deleted or selected into another context afterwards.
    if (Surface* s = surfaceOf(dc->bitmap); s && s->selectedInto == handle) s->selectedInto = 0;
    table().remove(handle);
    return true;
}

HGDIOBJ SelectObject(HDC handle, HGDIOBJ object) {
    DeviceContext* dc = contextOf(handle);
    if (!dc) return 0;
    // The screen's context takes fonts for measuring, nothing else.
    if (fontOf(object)) {
        const HFONT previous = dc->font;
        dc->font = object;
        return previous;
    }
    // Fonts were handled above, so the screen context refuses bitmaps and brushes here.
    if (dc->isScreen) return 0;
    if (Surface* s = surfaceOf(object)) {
        // A bitmap held by another context is refused; selecting it again into the same context is
        // allowed.
        if (s->selectedInto != 0 && s->selectedInto != handle) return 0;
        const HBITMAP previous = dc->bitmap;
        // The previous bitmap is released before the new one takes its place.
        if (Surface* old = surfaceOf(previous); old && old->selectedInto == handle) old->selectedInto = 0;
        dc->bitmap = object;
        // The stock bitmap is never marked as held, so any number of contexts can hold it and
        // DeleteDC never has to release it.
        if (object != table().stockBitmap) s->selectedInto = handle;
        return previous;
    }
    if (brushOf(object)) {
        const HBRUSH previous = dc->brush;
        dc->brush = object;
        // With no brush selected before, the new brush itself is answered, so the result is
        // non-zero on success.
        return previous ? previous : object;
    }
    return 0;
}

bool DeleteObject(HGDIOBJ object) {
    Object* o = table().find(object);
    // Stock objects, the screen context among them, are refused.
    if (!o || o->stock) return false;
    if (Surface* s = std::get_if<Surface>(&o->value)) {
        // A bitmap still held by a context stays; contexts and metafiles fall to the refusal below
        // and have their own deletion calls.
        if (s->selectedInto) return false;
    } else if (!std::holds_alternative<Brush>(o->value) && !std::holds_alternative<Region>(o->value) &&
               !std::holds_alternative<Font>(o->value)) {
        return false;
    }
    table().remove(object);
    return true;
}

std::uint32_t GetObjectType(HGDIOBJ object) {
    Object* o = table().find(object);
    if (!o) return 0;
    if (std::holds_alternative<Surface>(o->value)) return OBJ_BITMAP;
    if (std::holds_alternative<Brush>(o->value)) return OBJ_BRUSH;
    if (std::holds_alternative<Region>(o->value)) return OBJ_REGION;
    if (std::holds_alternative<Font>(o->value)) return OBJ_FONT;
    if (const auto* m = std::get_if<Metafile>(&o->value)) return m->enhanced ? OBJ_ENHMETAFILE : OBJ_METAFILE;
    // The other five alternatives were ruled out above, so the variant holds a context here and
    // std::get cannot throw.
    const auto& dc = std::get<DeviceContext>(o->value);
    return dc.isScreen ? OBJ_DC : OBJ_MEMDC;
}

int GetObjectA(HGDIOBJ object, int size, void* out) {
    if (const Font* f = fontOf(object)) {
        if (!out) return int(sizeof(LOGFONTA));
        if (size <= 0) return 0;
        const int n = size < int(sizeof(LOGFONTA)) ? size : int(sizeof(LOGFONTA));
        std::memcpy(out, &f->description, std::size_t(n));
        return n;
    }
    Surface* s = surfaceOf(object);
    // At least the four 32-bit and two 16-bit fields, 20 bytes, must fit; a shorter size copies
    // only the first size bytes of the BITMAP.
    if (!s || !out || size < int(sizeof(std::int32_t) * 4 + sizeof(std::uint16_t) * 2)) return 0;
    BITMAP b;
    b.bmType = 0;
    b.bmWidth = s->width;
    // Top-down surfaces report a negative height, as the section's description did.
    b.bmHeight = s->topDown ? -s->height : s->height;
    b.bmWidthBytes = s->stride;
    b.bmPlanes = 1;
    b.bmBitsPixel = s->bitsPixel;
    // Only sections expose their pixels; device-dependent bitmaps report null.
    b.bmBits = s->isSection ? s->bits() : nullptr;
    const int n = size < int(sizeof(BITMAP)) ? size : int(sizeof(BITMAP));
    std::memcpy(out, &b, std::size_t(n));
    return n;
}

HBITMAP GetCurrentBitmap(HDC dc) {
    DeviceContext* c = contextOf(dc);
    return c && !c->isScreen ? c->bitmap : 0;
}

int SetStretchBltMode(HDC handle, int mode) {
    DeviceContext* dc = contextOf(handle);
    // Only the four defined modes, 1 to 4, are accepted.
    if (!dc || mode < BLACKONWHITE || mode > HALFTONE) return 0;
    const int previous = dc->stretchMode;
    dc->stretchMode = mode;
    return previous;
}

int GetStretchBltMode(HDC handle) {
    DeviceContext* dc = contextOf(handle);
    return dc ? dc->stretchMode : 0;
}

// The top byte is cleared so the colour stays in 0x00BBGGRR form.
HBRUSH CreateSolidBrush(COLORREF colour) { return table().add(Brush{colour & 0x00FFFFFF}); }

HFONT CreateFontIndirectA(const LOGFONTA* font) {
    // Heights from -8192 to 8192 are accepted; 0 means the default height.
    if (!font || font->lfHeight < -kMaxFontHeight || font->lfHeight > kMaxFontHeight) return 0;
    Font f;
    f.description = *font;
    // The face is a C string of at most 31 characters, whatever the caller left in the array.
    f.description.lfFaceName[LF_FACESIZE - 1] = 0;
    return table().add(std::move(f));
}

bool OffsetRect(RECT* rect, int dx, int dy) {
    if (!rect) return false;
    rect->left += dx;
    rect->right += dx;
    rect->top += dy;
    rect->bottom += dy;
    return true;
}

bool SetRect(RECT* rect, int left, int top, int right, int bottom) {
    if (!rect) return false;
    *rect = RECT{left, top, right, bottom};
    return true;
}

namespace {

HGDIOBJ makeMetafile(std::uint32_t size, const std::uint8_t* data, bool enhanced) {
    // Refuses the bytes unless the frame reader recognises them as the requested kind, WMF or EMF.
    if (!data || size == 0) return 0;
    const std::span<const std::uint8_t> bytes(data, size);
    platform::MetafileFrame frame;
    if (!platform::ReadMetafileFrame(bytes, frame) ||
        frame.format != (enhanced ? platform::MetafileFormat::Emf : platform::MetafileFormat::Wmf))
        return 0;
    // The handle keeps its own copy, so the caller may free data once this returns.
    return table().add(Metafile{enhanced, std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
}

std::uint32_t metafileBits(HGDIOBJ handle, bool enhanced, std::uint32_t size, void* data) {
    const Metafile* m = metafileOf(handle);
    if (!m || m->enhanced != enhanced) return 0;
    const auto needed = std::uint32_t(m->bytes.size());  // made from a 32-bit size
    // With data null the call only answers the size needed.
    if (!data) return needed;
    if (size < needed) return 0;
    std::memcpy(data, m->bytes.data(), needed);
    return needed;
}

bool deleteMetafile(HGDIOBJ handle, bool enhanced) {
    const Metafile* m = metafileOf(handle);
    // Each metafile kind is deleted only by its own call; a handle of the other kind or of any
    // other object is refused.
    if (!m || m->enhanced != enhanced) return false;
    table().remove(handle);
    return true;
}

}  // namespace

HMETAFILE SetMetaFileBitsEx(std::uint32_t size, const std::uint8_t* data) { return makeMetafile(size, data, false); }
HENHMETAFILE SetEnhMetaFileBits(std::uint32_t size, const std::uint8_t* data) { return makeMetafile(size, data, true); }
std::uint32_t GetMetaFileBitsEx(HMETAFILE metafile, std::uint32_t size, void* data) {
    return metafileBits(metafile, false, size, data);
}
std::uint32_t GetEnhMetaFileBits(HENHMETAFILE metafile, std::uint32_t size, std::uint8_t* data) {
    return metafileBits(metafile, true, size, data);
}
bool DeleteMetaFile(HMETAFILE metafile) { return deleteMetafile(metafile, false); }
bool DeleteEnhMetaFile(HENHMETAFILE metafile) { return deleteMetafile(metafile, true); }

// Stock objects are never counted, so a count back at its earlier value means every created handle
// was released.
std::size_t liveHandleCount() { return table().live(); }

}  // namespace tessary::gdi
