// The metafile interpreter's overhead, in the same binary:
//   PlayMetafile of a clip-art EMF (about 3000 records: filled polygons with outlines, Bézier
//   strokes, ellipses, short texts, a handful of pens and brushes selected in turn) at 96 per inch
//   onto an 800x600 surface                 goal <= 1.5 x drawing the same primitives straight into
//                                           Cairo (paths, fills, strokes, Pango text) on an image surface
#include <benchmark/benchmark.h>
#include <pango/pangocairo.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/metafile/metafile.h"

namespace {

// The picture's size in pixels; the EMF header, its frame, the playback surface and the Cairo
// surface are all derived from it, so changing it changes them together.
constexpr int kWidth = 800, kHeight = 600;
// Numbers of distinct brushes and pens; shapes pick among them with next(), and the EMF creates
// one object per index, brushes as handles 1 to 8 and pens as handles 20 to 23.
constexpr int kPens = 4, kBrushes = 8;

// One primitive of the scene, shared by both benchmarks so the EMF player and the direct Cairo
// drawing paint the same shapes.
struct Shape {
    enum Kind { Polygon, Bezier, Ellipse, Text } kind;
    std::vector<std::pair<int, int>> points;  // ellipse: two corners; text: the reference point
    // Indexes into the brush and pen tables, 0 to kBrushes-1 and 0 to kPens-1; text takes its
    // colour from pen and never uses brush.
    int brush = 0, pen = 0;
    std::string text;
};

// Multiplication binds before XOR, so brush 0 gives 0x203040 ^ 0xA0C0E0 = 0x80F0A0; setColour
// reads the low byte as red.
std::uint32_t brushColour(int i) { return 0x203040u * std::uint32_t(i + 1) ^ 0x00A0C0E0u; }
// Multiplication binds before the mask, which drops any carry past 24 bits: pen 3 gives 0x1008040,
// masked to 0x008040.
std::uint32_t penColour(int i) { return 0x00402010u * std::uint32_t(i + 1) & 0x00FFFFFFu; }
// Widths 1, 3, 5 and 7 for pens 0 to 3; the EMF stores them truncated to whole numbers, which
// loses nothing for these values.
double penWidth(int i) { return 1.0 + 2.0 * i; }

// Clip-art of overlapping shapes, the same every run.
const std::vector<Shape>& scene() {
    // Built once on first use from a fixed seed, so every run and both benchmarks see identical
    // shapes.
    static const std::vector<Shape> shapes = [] {
        std::vector<Shape> out;
        std::uint32_t seed = 2024;
        auto next = [&](int range) {
            // Linear congruential step; next() drops the low 8 bits before taking the remainder,
            // giving a value in 0 to range-1.
            seed = seed * 1664525u + 1013904223u;
            return int((seed >> 8) % unsigned(range));
        };
        static const char* const kWords[] = {"Budget", "Quarter", "Sales", "North", "Growth", "Plan", "Team", "Goal"};
        for (int i = 0; i < 1000; ++i) {
            Shape s;
            // i % 10 sets the mix: 0 to 4 polygons, 5 and 6 Bézier strokes, 7 an ellipse, 8 and 9
            // text, so 500, 200, 100 and 200 of the 1000 shapes.
            const int kind = i % 10;
            s.kind = kind < 5 ? Shape::Polygon : kind < 7 ? Shape::Bezier : kind < 8 ? Shape::Ellipse : Shape::Text;
            // The next() calls run in a fixed order, so adding, removing or moving one changes
            // every shape after it.
            s.brush = next(kBrushes);
            s.pen = next(kPens);
            // Centre anywhere on the picture and radius 10 to 69, so shapes may reach past the
            // edges; coordinates stay within about -69 to 867.
            const int cx = next(kWidth), cy = next(kHeight), r = 10 + next(60);
            if (s.kind == Shape::Polygon) {
                // 5 to 12 vertices at even angles, each at its own distance between half and 0.99
                // of r, giving irregular outlines.
                const int n = 5 + next(8);
                for (int k = 0; k < n; ++k) {
                    const double a = 2 * M_PI * k / n, rr = r * (0.5 + next(50) / 100.0);
                    s.points.emplace_back(cx + int(rr * std::cos(a)), cy + int(rr * std::sin(a)));
                }
            } else if (s.kind == Shape::Bezier) {
                // Ten points: a start point and three cubic segments of three points each.
                for (int k = 0; k < 10; ++k) s.points.emplace_back(cx + next(2 * r) - r, cy + next(2 * r) - r);
            } else if (s.kind == Shape::Ellipse) {
                // Bounding box 2r wide and r high; r / 2 is integer division, so r = 15 gives
                // corners (cx-15, cy-7) and (cx+15, cy+7).
                s.points = {{cx - r, cy - r / 2}, {cx + r, cy + r / 2}};
            } else {
                s.points = {{cx, cy}};
                // The range 8 matches the length of kWords.
                s.text = kWords[next(8)];
            }
            out.push_back(std::move(s));
        }
        return out;
    }();
    return shapes;
}

// Appends v as four bytes, least significant first, the byte order of every field written here.
void put(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(std::uint8_t(v >> (8 * i)));
}

// Accumulates the body records of the EMF and counts them for the header.
struct Emf {
    std::vector<std::uint8_t> records;
    std::uint32_t count = 0;
    // Writes one record: type, total size in bytes, the 32-bit fields, then tail padded with zeros
    // to a multiple of 4.
    void record(std::uint32_t type, const std::vector<std::uint32_t>& fields,
                const std::vector<std::uint8_t>& tail = {}) {
        put(records, type);
        // The size includes the 8 bytes of type and size; a 10-byte text tail rounds to 12, so 17
        // fields with that tail make 8 + 68 + 12 = 88.
        const std::size_t bytes = 8 + 4 * fields.size() + (tail.size() + 3) / 4 * 4;
        put(records, std::uint32_t(bytes));
        for (std::uint32_t f : fields) put(records, f);
        records.insert(records.end(), tail.begin(), tail.end());
        while (records.size() % 4) records.push_back(0);
        ++count;
    }
};

// The scene as an EMF on a 96-per-inch reference device of the picture's size.
const std::vector<std::uint8_t>& sceneEmf() {
    static const std::vector<std::uint8_t> bytes = [] {
        Emf e;
        // One brush object per index, created with handle 1 + i, the handle the shape records
        // select later.
        for (int i = 0; i < kBrushes; ++i) e.record(39, {std::uint32_t(1 + i), 0, brushColour(i), 0});
        // Pens likewise, with handles 20 + i, width from penWidth truncated to an integer and
        // colour from penColour.
        for (int i = 0; i < kPens; ++i)
            e.record(95,
                     {std::uint32_t(20 + i), 0, 0, 0, 0, 0x10000, std::uint32_t(penWidth(i)), 0, penColour(i), 0, 0});
        {
            // Font tail: five 32-bit values, eight zero bytes, the face name at two bytes per
            // character, then zero-filled to 92 bytes.
            std::vector<std::uint8_t> font;
            for (std::int32_t v : {-14, 0, 0, 0, 400}) put(font, std::uint32_t(v));
            for (int i = 0; i < 8; ++i) font.push_back(0);
            for (char ch : std::string("Arial")) font.push_back(std::uint8_t(ch)), font.push_back(0);
            font.resize(92, 0);
            // Created with handle 30 and selected straight after, once for the whole scene; no
            // later record selects another font.
            e.record(82, {30}, font);
            e.record(37, {30});
            e.record(18, {1});
        }
        for (const Shape& s : scene()) {
            if (s.kind == Shape::Text) {
                // Text colour comes from the shape's pen colour, as setColour(cr,
                // penColour(s.pen)) does in the Cairo benchmark.
                e.record(24, {penColour(s.pen)});
                // Seventeen fields, so the text tail starts 8 + 17 * 4 = 76 bytes into the record,
                // the offset written after the character count; the reference point and length
                // come from the shape.
                std::vector<std::uint32_t> f = {0,
                                                0,
                                                0,
                                                0,
                                                1,
                                                0x3F800000,
                                                0x3F800000,
                                                std::uint32_t(s.points[0].first),
                                                std::uint32_t(s.points[0].second),
                                                std::uint32_t(s.text.size()),
                                                76,
                                                0,
                                                0,
                                                0,
                                                0,
                                                0,
                                                0};
                std::vector<std::uint8_t> text;
                // Each ASCII character is widened to two bytes, low byte first, so the character
                // count stays s.text.size().
                for (char ch : s.text) text.push_back(std::uint8_t(ch)), text.push_back(0);
                e.record(84, f, text);
                continue;
            }
            // Every filled or stroked shape selects its brush and then its pen, three records per
            // shape counting the drawing record, so the selected objects change constantly.
            e.record(37, {std::uint32_t(1 + s.brush)});
            e.record(37, {std::uint32_t(20 + s.pen)});
            if (s.kind == Shape::Ellipse) {
                e.record(42, {std::uint32_t(s.points[0].first), std::uint32_t(s.points[0].second),
                              std::uint32_t(s.points[1].first), std::uint32_t(s.points[1].second)});
                continue;
            }
            // Four zero fields, then the point count; the points follow as the tail starting at
            // byte 28 of the record.
            std::vector<std::uint32_t> f = {0, 0, 0, 0, std::uint32_t(s.points.size())};
            std::vector<std::uint8_t> pts;
            // Each coordinate as 16 bits, low byte first; negative values keep their two's
            // complement low bits, which the -69 to 867 span fits.
            for (auto [x, y] : s.points) {
                pts.push_back(std::uint8_t(x)), pts.push_back(std::uint8_t(x >> 8));
                pts.push_back(std::uint8_t(y)), pts.push_back(std::uint8_t(y >> 8));
            }
            // Type 86 for closed polygons, 85 for Bézier strokes; both share the same point
            // layout.
            e.record(s.kind == Shape::Polygon ? 86 : 85, f, pts);
        }
        // The header is assembled last because it needs the body's byte size and record count.
        std::vector<std::uint8_t> out;
        put(out, 1);
        put(out, 88);
        for (std::int32_t v : {0, 0, kWidth, kHeight}) put(out, std::uint32_t(v));
        // The bounds are in pixels; the frame is in hundredths of a millimetre at 96 per inch, 800
        // * 2540 / 96 = 21166 and 600 * 2540 / 96 = 15875 after integer division.
        for (std::int32_t v : {0, 0, kWidth * 2540 / 96, kHeight * 2540 / 96}) put(out, std::uint32_t(v));
        put(out, 0x464D4520);
        put(out, 0x10000);
        // Total file size: this 88-byte header, the body, and the 20-byte closing record appended
        // below.
        put(out, std::uint32_t(88 + e.records.size() + 20));
        // The count adds the header and the closing record to the body's records.
        put(out, e.count + 2);
        put(out, 64);  // handles, and the reserved half
        put(out, 0), put(out, 0), put(out, 0);
        put(out, kWidth), put(out, kHeight);
        // Picture size scaled by 254/960 with integer division: 800 gives 211 and 600 gives 158.
        put(out, std::uint32_t(kWidth * 254 / 960)), put(out, std::uint32_t(kHeight * 254 / 960));
        out.insert(out.end(), e.records.begin(), e.records.end());
        // Closing record: type 14 and size 20, then three more values, making up the 20 bytes the
        // header counted.
        for (std::uint32_t v : {14u, 20u, 0u, 16u, 20u}) put(out, v);
        return out;
    }();
    return bytes;
}

void BM_Metafile_PlayEmf(benchmark::State& state) {
    // Built before the timing loop, so only playback is measured.
    const auto& bytes = sceneEmf();
    tessary::platform::MetafileFrame frame;
    // The frame is read once, outside the loop; its himetric size sets the source rectangle of
    // each play.
    if (!tessary::platform::ReadMetafileFrame(bytes, frame)) {
        state.SkipWithError("the scene is no metafile");
        return;
    }
    tessary::gdi::detail::Surface surface;
    // 32 bits per pixel, rows 3200 bytes apart, first row at the top.
    surface.width = kWidth, surface.height = kHeight, surface.stride = kWidth * 4, surface.topDown = true;
    surface.buffer = tessary::platform::AlignedBuffer(std::size_t(kWidth) * kHeight * 4);
    for (auto _ : state) {
        // Every play starts from the same all-0xFF surface, as in the Cairo benchmark, so both
        // draw onto identical pixels.
        std::memset(surface.bits(), 0xFF, std::size_t(kWidth) * kHeight * 4);
        // The destination is the full 800 x 600 surface; the source comes from the frame: x 0, y
        // at its height, its width, and its height negated.
        tessary::platform::PlayMetafile(bytes, surface, 0, 0, kWidth, kHeight, 0, frame.heightHimetric,
                                        frame.widthHimetric, -frame.heightHimetric);
        benchmark::DoNotOptimize(surface.bits());
    }
    state.counters["records"] = double(scene().size());
}
BENCHMARK(BM_Metafile_PlayEmf)->Unit(benchmark::kMillisecond)->UseRealTime();

// Takes the colour's low byte as red, the next as green and the third as blue, the layout
// penColour and brushColour produce.
void setColour(cairo_t* cr, std::uint32_t c) {
    cairo_set_source_rgb(cr, (c & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0, ((c >> 16) & 0xFF) / 255.0);
}

// The same primitives straight into Cairo: paths, fill-preserve and stroke, Pango layouts.
void BM_Metafile_CairoDirect(benchmark::State& state) {
    // ARGB32 at width 800 has rows of 3200 bytes, so the memset below covers the whole buffer.
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kWidth, kHeight);
    PangoFontMap* map = pango_cairo_font_map_new();
    for (auto _ : state) {
        std::memset(cairo_image_surface_get_data(surface), 0xFF, std::size_t(kWidth) * kHeight * 4);
        // Cairo must be told about writes made straight to the image data before it draws there
        // again.
        cairo_surface_mark_dirty(surface);
        cairo_t* cr = cairo_create(surface);
        // Context, font and layout are remade inside the loop, so each iteration pays that setup;
        // only the font map lives across iterations.
        PangoContext* context = pango_font_map_create_context(map);
        PangoFontDescription* font = pango_font_description_from_string("Liberation Sans");
        pango_font_description_set_absolute_size(font, 14 * PANGO_SCALE);
        pango_context_set_font_description(context, font);
        PangoLayout* layout = pango_layout_new(context);
        for (const Shape& s : scene()) {
            if (s.kind == Shape::Text) {
                setColour(cr, penColour(s.pen));
                pango_layout_set_text(layout, s.text.c_str(), int(s.text.size()));
                cairo_move_to(cr, s.points[0].first, s.points[0].second);
                // Brings the Pango context up to date with cr's current state before each layout
                // is shown.
                pango_cairo_update_context(cr, context);
                pango_cairo_show_layout(cr, layout);
                continue;
            }
            // Discards any path left over, including the current point set by a text's move_to.
            cairo_new_path(cr);
            if (s.kind == Shape::Ellipse) {
                const double x0 = s.points[0].first, y0 = s.points[0].second;
                const double x1 = s.points[1].first, y1 = s.points[1].second;
                // The unit circle is drawn under a translate and scale, then the matrix is
                // restored, so the stroke keeps its pixel width instead of being scaled with the
                // ellipse; corners (100,50) and (160,80) give centre (130,65) and radii 30 and 15.
                cairo_save(cr);
                cairo_translate(cr, (x0 + x1) / 2, (y0 + y1) / 2);
                cairo_scale(cr, (x1 - x0) / 2, (y1 - y0) / 2);
                cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
                cairo_restore(cr);
            } else {
                cairo_move_to(cr, s.points[0].first, s.points[0].second);
                if (s.kind == Shape::Polygon) {
                    for (std::size_t k = 1; k < s.points.size(); ++k)
                        cairo_line_to(cr, s.points[k].first, s.points[k].second);
                    cairo_close_path(cr);
                } else {
                    // Ten points give segments from k = 1, 4 and 7, using points 1 to 9; points
                    // short of a full triple are ignored.
                    for (std::size_t k = 1; k + 2 < s.points.size(); k += 3)
                        cairo_curve_to(cr, s.points[k].first, s.points[k].second, s.points[k + 1].first,
                                       s.points[k + 1].second, s.points[k + 2].first, s.points[k + 2].second);
                }
            }
            // Bézier strokes are only outlined; other shapes are filled with the brush first, and
            // fill_preserve keeps the path for the stroke.
            if (s.kind != Shape::Bezier) {
                setColour(cr, brushColour(s.brush));
                cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
                cairo_fill_preserve(cr);
            }
            // Outline with the pen's colour and width, round caps and joins; cairo_stroke consumes
            // the path.
            setColour(cr, penColour(s.pen));
            cairo_set_line_width(cr, penWidth(s.pen));
            cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
            cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
            cairo_stroke(cr);
        }
        g_object_unref(layout);
        pango_font_description_free(font);
        g_object_unref(context);
        cairo_destroy(cr);
        // Flushes pending drawing to the image data before its pointer goes to DoNotOptimize.
        cairo_surface_flush(surface);
        benchmark::DoNotOptimize(cairo_image_surface_get_data(surface));
    }
    g_object_unref(map);
    cairo_surface_destroy(surface);
}
BENCHMARK(BM_Metafile_CairoDirect)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
