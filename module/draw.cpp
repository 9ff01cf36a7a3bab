// Drawing an image into a target: scaling, mirroring, colour matrix, rotation, compositing.
#include <cairo.h>
#include <pixman.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "module/draw.h"
#include "module/errors.h"
#include "module/image.h"
#include "module/resample.h"
#include "module/tessary_imaging.h"
#include "base/checked_size.h"

namespace tessary::module {

// Draws a picture into a caller's surface. DrawImage checks the target and rectangles, then looks
// for one shortcut: a plain whole-picture copy of a still-undecoded picture is decoded straight
// into the target's rows. Otherwise OrientedRows supplies the source rows, decoding into an owned
// buffer once and then dropping the decoder. The clipped source rectangle is copied or resampled
// into a work buffer of the destination's size, then mirrored and colour-transformed there. The
// result is composited with pixman when there is no rotation and with cairo when there is.
// OrientedRows handles flipY by starting at the last row with a negative stride.
bool OrientedRows(TiImage& image, ConstPixels& rows) {
    std::uint8_t* bits = nullptr;
    std::ptrdiff_t stride = 0;
    if (auto* caller = std::get_if<CallerPixels>(&image.source)) {
        bits = caller->bits;
        stride = caller->stride;
    } else if (auto& picture = std::get<DecodedPicture>(image.source); !picture.pixels) {
        // With neither held pixels nor a decoder left, there is nothing to read.
        if (!picture.decoded) return false;
        // Empty when the size overflows or exceeds kMaxImageBytes, so the allocation below never
        // gets an unchecked size.
        const auto bytes = platform::BufferBytes(platform::RowBytes(image.width, 32), image.height)
                               .value(platform::kMaxImageBytes);
        if (!bytes) {
            NoteError("picture too big to hold");
            return false;
        }
        std::unique_ptr<std::uint8_t[]> owned(new (std::nothrow) std::uint8_t[*bytes]);
        if (!owned) {
            NoteError("not enough memory for the picture");
            return false;
        }
        // The tight stride of width * 4 is the one assumed when the held pixels are read back
        // below.
        const Pixels target{owned.get(), std::ptrdiff_t(image.width) * 4, image.width, image.height};
        if (!picture.decoded->DecodeInto(target)) return false;
        // Ownership moves only after a successful decode; on failure the buffer is freed and the
        // decoder kept, so a later call decodes again.
        picture.pixels = std::move(owned);
        picture.decoded.reset();
    }
    // Covers both a picture decoded just now and one decoded by an earlier call.
    if (auto* picture = std::get_if<DecodedPicture>(&image.source)) {
        bits = picture->pixels.get();
        stride = std::ptrdiff_t(image.width) * 4;
    }
    if (!bits) return false;
    rows.width = image.width;
    rows.height = image.height;
    // For example, height 3 and stride 40 give row0 = bits + 80 and stride -40, so row 0 is the
    // last row in memory.
    rows.row0 = image.flipY ? bits + (image.height - 1) * stride : bits;
    rows.stride = image.flipY ? -stride : stride;
    return true;
}

namespace {

// NaN and negatives fail the v > 0 test and give 0; other values round half up, so 127.5 gives
// 128.
std::uint8_t clampByte(float v) {
    if (!(v > 0.0f)) return 0;
    if (v >= 255.0f) return 255;
    return std::uint8_t(v + 0.5f);
}

// The matrix is 5x5 and row-major, and its diagonal sits at the indices where i % 6 == 0 (0, 6,
// 12, 18, 24); only the alpha scale at 18 may differ from the identity.
bool isOpacityOnly(const float* m) {
    for (int i = 0; i < 25; ++i) {
        if (i == 18) continue;  // row 3, column 3: alpha scale
        const float expected = (i % 6 == 0) ? 1.0f : 0.0f;
        if (m[i] != expected) return false;
    }
    return true;
}

// Applies the matrix to premultiplied pixels: straight colours on a 0-to-1 scale go through the
// matrix; transparent pixels stay transparent.
void applyMatrix(const Pixels& p, const float* m) {
    // Scaling all four channels by the same factor keeps them premultiplied. With s = 0.5, BGRA
    // (200,100,50,200) becomes (100,50,25,100).
    if (isOpacityOnly(m)) {
        const float s = std::clamp(m[18], 0.0f, 1.0f);
        if (s == 1.0f) return;
        for (std::int32_t y = 0; y < p.height; ++y) {
            std::uint8_t* px = p.row(y);
            for (std::int32_t i = 0; i < p.width * 4; ++i) px[i] = std::uint8_t(float(px[i]) * s + 0.5f);
        }
        return;
    }
    for (std::int32_t y = 0; y < p.height; ++y) {
        std::uint8_t* px = p.row(y);
        for (std::int32_t x = 0; x < p.width; ++x, px += 4) {
            const unsigned a = px[3];
            // Skipping alpha 0 avoids dividing by zero, and it keeps such pixels transparent even
            // when the matrix's offset row would add colour.
            if (a == 0) continue;
            // The pixel is read back in R, G, B order from BGRA memory. Premultiplied colour
            // divided by alpha gives the straight value on a 0-to-1 scale, and the trailing 1
            // picks up the offset row.
            const float in[5] = {float(px[2]) / float(a), float(px[1]) / float(a), float(px[0]) / float(a),
                                 float(a) / 255.0f, 1.0f};
            float out[4];
            for (int c = 0; c < 4; ++c) {
                float v = 0.0f;
                // The input is treated as a row vector, so column c of the matrix produces output
                // channel c.
                for (int r = 0; r < 5; ++r) v += in[r] * m[r * 5 + c];
                out[c] = std::clamp(v, 0.0f, 1.0f);
            }
            // The colours are premultiplied again by the new alpha, which is on a 0-to-255 scale.
            const float alpha = out[3] * 255.0f;
            px[2] = clampByte(out[0] * alpha);
            px[1] = clampByte(out[1] * alpha);
            px[0] = clampByte(out[2] * alpha);
            px[3] = clampByte(alpha);
        }
    }
}

void mirrorColumns(const Pixels& p) {
    for (std::int32_t y = 0; y < p.height; ++y) {
        // Each pixel is reversed as one 32-bit unit, so B, G, R and A keep their byte order.
        auto* px = reinterpret_cast<std::uint32_t*>(p.row(y));
        std::reverse(px, px + p.width);
    }
}

// Wraps existing memory without owning it. Creation may yield null, which the caller checks before
// compositing.
struct PixmanImage {
    pixman_image_t* image = nullptr;
    PixmanImage(std::uint8_t* bits, std::int32_t w, std::int32_t h, std::int32_t stride)
        : image(pixman_image_create_bits(PIXMAN_a8r8g8b8, w, h, reinterpret_cast<std::uint32_t*>(bits), stride)) {}
    ~PixmanImage() {
        if (image) pixman_image_unref(image);
    }
};

// A plain copy of the whole unmirrored picture onto the origin of a target of its own size.
bool copiesWhole(const TiSurface& target, const TiImage& image, const TiDrawParams& params) {
    // Any rotation, matrix, mirroring or blending rules out decoding straight into the target.
    const bool plainCopy = params.sourceCopy && !params.rotate && !params.hasMatrix && !image.flipX && !image.flipY;
    const bool wholeSource = params.srcX == 0 && params.srcY == 0 && params.srcWidth == image.width &&
                             params.srcHeight == image.height;
    const bool sameSize = params.dstX == 0 && params.dstY == 0 && params.dstWidth == image.width &&
                          params.dstHeight == image.height && target.width == image.width &&
                          target.height == image.height;
    return plainCopy && wholeSource && sameSize;
}

}  // namespace

int DrawImage(const TiSurface& target, TiImage& image, const TiDrawParams& params) {
    if (!target.bits || target.width <= 0 || target.height <= 0 || target.stride < target.width * 4)
        return Failed(TiInvalidParameter, "invalid target surface");
    if (params.dstWidth <= 0 || params.dstHeight <= 0 || params.srcWidth <= 0 || params.srcHeight <= 0)
        return Failed(TiInvalidParameter, "empty source or destination rectangle");

    // The one call that matters for loading: a decoded picture copied whole into a target of
    // its own size is decoded straight into the target's rows.
    DecodedImage* const pending = PendingDecode(image);
    if (pending && copiesWhole(target, image, params)) {
        const std::ptrdiff_t stride = target.stride;
        // A bottom-up target is handed over as its last row with a negative stride, so the decoder
        // still writes top to bottom.
        const Pixels rows{target.bottomUp ? target.bits + (target.height - 1) * stride : target.bits,
                          target.bottomUp ? -stride : stride, target.width, target.height};
        return pending->DecodeInto(rows) ? TiOk : TiGenericError;
    }

    ConstPixels source;
    // This may decode the picture now, and it fails if decoding fails.
    if (!OrientedRows(image, source)) return TiGenericError;

    // The source rectangle, clipped to the picture, then in the columns of the unmirrored buffer.
    const std::int32_t sx = std::clamp(params.srcX, 0, source.width - 1);
    const std::int32_t sy = std::clamp(params.srcY, 0, source.height - 1);
    const std::int32_t sw = std::min(params.srcWidth, source.width - sx);
    const std::int32_t sh = std::min(params.srcHeight, source.height - sy);
    const std::int32_t memoryX = image.flipX ? source.width - sx - sw : sx;

    const std::int32_t w = params.dstWidth, h = params.dstHeight;
    const auto bytes = platform::BufferBytes(platform::RowBytes(w, 32), h).value(platform::kMaxImageBytes);
    if (!bytes) {
        NoteError("drawing too big");
        return TiOutOfMemory;
    }
    std::unique_ptr<std::uint8_t[]> work(new (std::nothrow) std::uint8_t[*bytes]);
    if (!work) return TiOutOfMemory;
    const std::ptrdiff_t workStride = std::ptrdiff_t(w) * 4;
    // Laid out in the target's row order, so that compositing walks both in memory order.
    const bool workBottomUp = target.bottomUp && !params.rotate;
    const Pixels scaled{workBottomUp ? work.get() + (h - 1) * workStride : work.get(),
                        workBottomUp ? -workStride : workStride, w, h};

    bool ok;
    // At equal sizes the rows are copied byte for byte; otherwise they are resampled to w x h.
    if (w == sw && h == sh) {
        for (std::int32_t y = 0; y < h; ++y)
            std::memcpy(scaled.row(y), source.row(sy + y) + std::ptrdiff_t(memoryX) * 4, std::size_t(w) * 4);
        ok = true;
    } else if (params.interpolation == TiHighQualityBicubic) {
        ok = ResampleHighQuality(source, memoryX, sy, sw, sh, scaled);
    } else {
        ok = ResampleNearest(source, memoryX, sy, sw, sh, scaled);
    }
    if (!ok) return TiGenericError;
    // memoryX already picked the mirrored span in memory; reversing each scaled row then turns it
    // the right way round.
    if (image.flipX) mirrorColumns(scaled);
    if (params.hasMatrix) applyMatrix(scaled, params.matrix);

    if (!params.rotate) {
        PixmanImage src(work.get(), w, h, std::int32_t(workStride));
        PixmanImage dst(target.bits, target.width, target.height, target.stride);
        if (!src.image || !dst.image) return TiOutOfMemory;
        // pixman counts rows in memory order. For a bottom-up target of height 100, dstY 10 and h
        // 20 give y = 70.
        const std::int32_t y = target.bottomUp ? target.height - params.dstY - h : params.dstY;
        // SRC replaces the destination pixels, while OVER blends the premultiplied source over
        // them.
        pixman_image_composite32(params.sourceCopy ? PIXMAN_OP_SRC : PIXMAN_OP_OVER, src.image, nullptr, dst.image, 0,
                                 0, 0, 0, params.dstX, y, w, h);
        return TiOk;
    }

    cairo_surface_t* dst =
        cairo_image_surface_create_for_data(target.bits, CAIRO_FORMAT_ARGB32, target.width, target.height, target.stride);
    cairo_surface_t* src =
        cairo_image_surface_create_for_data(work.get(), CAIRO_FORMAT_ARGB32, w, h, std::int32_t(workStride));
    int status = TiGenericError;
    if (cairo_surface_status(dst) == CAIRO_STATUS_SUCCESS && cairo_surface_status(src) == CAIRO_STATUS_SUCCESS) {
        cairo_t* cr = cairo_create(dst);
        // This flip makes dstY count from the visual top of a bottom-up target.
        if (target.bottomUp) {
            cairo_translate(cr, 0, target.height);
            cairo_scale(cr, 1, -1);
        }
        // The picture turns about the centre of the destination rectangle, with the angle taken in
        // degrees. Integer halving makes w = 5 give an offset of 2.
        cairo_translate(cr, params.dstX + w / 2, params.dstY + h / 2);
        cairo_rotate(cr, double(params.angle) * M_PI / 180.0);
        cairo_set_source_surface(cr, src, -(w / 2), -(h / 2));
        // The bicubic request maps to cairo's bilinear filter; every other setting maps to
        // nearest.
        cairo_pattern_set_filter(cairo_get_source(cr), params.interpolation == TiHighQualityBicubic
                                                           ? CAIRO_FILTER_BILINEAR
                                                           : CAIRO_FILTER_NEAREST);
        if (params.sourceCopy) cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        cairo_rectangle(cr, -(w / 2), -(h / 2), w, h);
        cairo_fill(cr);
        if (cairo_status(cr) == CAIRO_STATUS_SUCCESS) status = TiOk;
        cairo_destroy(cr);
        // The flush makes cairo's writes land in target.bits before the surfaces are destroyed.
        cairo_surface_flush(dst);
    }
    cairo_surface_destroy(src);
    cairo_surface_destroy(dst);
    return status;
}

}  // namespace tessary::module
