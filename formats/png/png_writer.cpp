// The PNG encoder: picks the smallest 8-bit form that holds the container's picture exactly
// (grey, palette, RGB with an optional colour key, RGBA), filters the rows straight from the
// container's buffer, compresses them in one zlib call and writes the chunks, with the property
// chunks of png_properties.cpp around the image data. zlib is reached through the dynamic calls.
#include "base/pixel_rules.h"
#include "formats/png/png_writer.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>

#include "formats/colour_table.h"
#include "imaging/c32bppDIB.h"
#include "imaging/file_helpers.h"
#include "platform/cdecl.h"
#include "base/checked_size.h"
#include "platform/zlib_binding.h"

namespace tessary {

namespace {

constexpr std::array<std::uint8_t, 8> kSignature = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
// A chunk's length field is a 31-bit number; longer image data go into several IDAT chunks.
constexpr std::size_t kMaxChunkData = 0x7FFFFFFF;

constexpr std::int32_t kBackgroundBit = 4096;
constexpr std::int32_t kFilterOptionBit = 8192;

enum ColourType : std::uint8_t { kGrey = 0, kRgb = 2, kPalette = 3, kRgba = 6 };
enum FilterType : std::uint8_t { kNone = 0, kSub = 1, kUp = 2, kAverage = 3, kPaeth = 4 };
constexpr int kAdaptiveFilter = 6;

void putBE32(std::uint8_t* p, std::uint32_t v) {
    p[0] = std::uint8_t(v >> 24);
    p[1] = std::uint8_t(v >> 16);
    p[2] = std::uint8_t(v >> 8);
    p[3] = std::uint8_t(v);
}

// zlib, found at run time: compress2 at level 9 where the library has it, else compress.
class Zlib {
public:
    Zlib() {
        if (auto found = platform::FindZlib("compress2")) {
            library_ = std::move(*found);
            level9_ = true;
        } else if (auto plain = platform::FindZlib("compress")) {
            library_ = std::move(*plain);
        }
    }
    bool found() const { return !library_.empty(); }

    std::uint32_t crc(std::uint32_t running, std::span<const std::uint8_t> data) {
        // crc32 with a null buffer answers its initial value instead of continuing.
        if (data.empty()) return running;
        const auto result = calls_.CallFunc(library_, platform::retLong, "crc32", {running, data.data(), data.size()});
        return std::uint32_t(std::get<std::int32_t>(result));
    }

    // One call over all of `source`; `out` gets the compressed bytes. The buffer is the
    // source's size plus 1 % plus 12 bytes, which stored blocks never exceed.
    bool compress(std::span<const std::uint8_t> source, std::unique_ptr<std::uint8_t[]>& out, std::size_t& outSize) {
        const platform::CheckedSize capacity =
            platform::CheckedSize(source.size()) + (source.size() + 50) / 100 + 12;
        const auto bytes = capacity.value();
        if (!bytes) return false;
        out = std::make_unique_for_overwrite<std::uint8_t[]>(*bytes);
        // uLongf is 64 bits here: zlib writes the produced length through it.
        unsigned long produced = *bytes;
        const auto result =
            level9_ ? calls_.CallFunc(library_, platform::retLong, "compress2",
                                       {out.get(), &produced, source.data(), source.size(), 9})
                    : calls_.CallFunc(library_, platform::retLong, "compress",
                                       {out.get(), &produced, source.data(), source.size()});
        if (std::get<std::int32_t>(result) != 0 || produced > *bytes) return false;
        outSize = produced;
        return true;
    }

private:
    std::string library_;
    bool level9_ = false;
    platform::cCDECL calls_;
};

// Where the chunks go: an open file or the byte array.
class ChunkSink {
public:
    ChunkSink(int fd, std::vector<std::uint8_t>& array, Zlib& zlib) : fd_(fd), array_(array), zlib_(zlib) {}

    bool put(std::span<const std::uint8_t> bytes) {
        if (bytes.empty()) return true;
        if (fd_ >= 0) return WriteAll(fd_, bytes.data(), bytes.size());
        array_.insert(array_.end(), bytes.begin(), bytes.end());
        return true;
    }

    // Length, type, data, then the CRC-32 of type and data, all big-endian.
    bool chunk(std::span<const char, 4> type, std::span<const std::uint8_t> data) {
        if (data.size() > kMaxChunkData) return false;
        std::array<std::uint8_t, 8> head;
        putBE32(head.data(), std::uint32_t(data.size()));
        std::memcpy(head.data() + 4, type.data(), 4);
        const std::uint32_t crc = zlib_.crc(zlib_.crc(0, std::span(head).subspan(4)), data);
        std::array<std::uint8_t, 4> tail;
        putBE32(tail.data(), crc);
        return put(head) && put(data) && put(tail);
    }
    bool chunk(const char (&type)[5], std::span<const std::uint8_t> data) {
        return chunk(std::span<const char, 4>(type, 4), data);
    }

private:
    int fd_;
    std::vector<std::uint8_t>& array_;
    Zlib& zlib_;
};

// --- Form analysis ------------------------------------------------------------------------
// Pixels are the container's premultiplied words: blue in the lowest byte, alpha in the highest.

std::uint32_t pixelAt(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// Insertion point of a value not yet in the ascending list (compared as signed numbers).
std::size_t FindSortedColor(const std::vector<std::int32_t>& sorted, std::int32_t value) {
    return std::size_t(std::lower_bound(sorted.begin(), sorted.end(), value) - sorted.begin());
}

// Straight colour from a premultiplied one (base/pixel_rules.h).
std::uint8_t straight(std::uint32_t c, std::uint32_t alpha) {
    return alpha == 255 ? std::uint8_t(c) : pixel::Unpremultiply(c, alpha);
}

struct Form {
    ColourType type = kRgba;
    // Grey: the transparent level; RGB: v of the key colour (v, v, v). -1: none.
    int key = -1;
    // Grey and palette: the distinct pixel values and the byte written for each.
    std::vector<std::int32_t> sorted;
    std::array<std::uint8_t, 256> sample{};
    // The analysis numbers values in the order it meets them; the byte written for each number.
    std::array<std::uint8_t, 256> byNumber{};
    std::vector<std::uint8_t> palette;       // red, green, blue per entry
    std::vector<std::uint8_t> transparency;  // alpha per leading non-opaque entry
    std::size_t bytesPixel() const { return type == kRgba ? 4 : type == kRgb ? 3 : 1; }
};

// The image rows as PNG holds them, top row first, each behind its filter byte.
struct ImageRows {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t rowBytes = 0;  // without the filter byte
    std::size_t rows = 0;
    std::size_t size() const { return rows * (rowBytes + 1); }
    std::uint8_t* row(std::size_t y) const { return bytes.get() + y * (rowBytes + 1) + 1; }
};

std::optional<ImageRows> allocateRows(const c32bppDIB& dib, std::size_t bytesPixel) {
    const auto rowBytes = platform::RowBytes(dib.Width(), bytesPixel * 8).value();
    if (!rowBytes) return std::nullopt;
    const auto total = platform::BufferBytes(platform::CheckedSize(*rowBytes) + 1, dib.Height()).value();
    if (!total) return std::nullopt;
    return ImageRows{std::make_unique_for_overwrite<std::uint8_t[]>(*total), *rowBytes, std::size_t(dib.Height())};
}

// At most 256 distinct values: the grey or palette form, and `rows` receives the pixels' bytes.
// Nothing past that. One pass: each pixel is written as the number of its value while the
// values are gathered, and the numbers become the form's bytes once the form is known.
std::optional<Form> analysePaletteForm(const c32bppDIB& dib, std::optional<ImageRows>& rows) {
    rows = allocateRows(dib, 1);
    if (!rows) return std::nullopt;
    Form form;
    std::vector<std::int32_t>& sorted = form.sorted;
    sorted.reserve(256);
    ColourTable seen;
    const std::size_t width = std::size_t(dib.Width());
    for (std::size_t y = 0; y < rows->rows; ++y) {
        // The container holds the bottom row first.
        const std::uint8_t* p = dib.BitsPointer() + (rows->rows - 1 - y) * std::size_t(dib.scanWidth());
        std::uint8_t* out = rows->row(y);
        // Every pixel is looked up, also one like its left neighbour: a test for that would
        // mispredict on every dithered pixel, the lookup ends at its first slot nearly always.
        for (std::size_t x = 0; x < width; ++x, p += 4) {
            const std::uint32_t v = pixelAt(p);
            const std::size_t slot = seen.slotOf(v);
            if (!seen.holds(slot)) [[unlikely]] {
                if (sorted.size() == 256) {  // a 257th value
                    rows.reset();
                    return std::nullopt;
                }
                sorted.insert(sorted.begin() + std::ptrdiff_t(FindSortedColor(sorted, std::int32_t(v))),
                              std::int32_t(v));
                seen.put(slot, v, std::uint8_t(sorted.size() - 1));
            }
            out[x] = seen.byteAt(slot);
        }
    }
    // Once the form has given each sorted value its byte: the pixels' numbers to those bytes.
    const auto writeBytes = [&] {
        for (std::size_t k = 0; k < sorted.size(); ++k)
            form.byNumber[seen.byteAt(seen.slotOf(std::uint32_t(sorted[k])))] = form.sample[k];
        for (std::size_t y = 0; y < rows->rows; ++y) {
            std::uint8_t* out = rows->row(y);
            for (std::size_t x = 0; x < width; ++x) out[x] = form.byNumber[out[x]];
        }
    };

    const auto alphaOf = [&](std::int32_t v) { return dib.Alpha() ? std::uint32_t(v) >> 24 : 255u; };
    const auto channel = [](std::int32_t v, int shift) { return (std::uint32_t(v) >> shift) & 0xFF; };
    std::size_t nonOpaque = 0;
    bool allGrey = true;
    int transparentEntry = -1;
    for (std::size_t k = 0; k < sorted.size(); ++k) {
        const std::int32_t v = sorted[k];
        if (alphaOf(v) != 255) {
            ++nonOpaque;
            if (alphaOf(v) == 0) transparentEntry = int(k);
        }
        if (channel(v, 0) != channel(v, 8) || channel(v, 0) != channel(v, 16)) allGrey = false;
    }

    if (allGrey && (nonOpaque == 0 || (nonOpaque == 1 && transparentEntry >= 0))) {
        form.type = kGrey;
        std::array<bool, 256> used{};
        for (std::size_t k = 0; k < sorted.size(); ++k) {
            form.sample[k] = std::uint8_t(channel(sorted[k], 0));
            if (int(k) != transparentEntry) used[form.sample[k]] = true;
        }
        if (nonOpaque == 1) {
            // At most 255 other levels are in use, so one is always free.
            form.key = int(std::find(used.begin(), used.end(), false) - used.begin());
            form.sample[std::size_t(transparentEntry)] = std::uint8_t(form.key);
        }
        writeBytes();
        return form;
    }

    // Palette in sorted order; with transparency, the non-opaque entries first (tRNS need not
    // cover the opaque ones), in sorted order, then the opaque ones in reverse sorted order.
    form.type = kPalette;
    std::vector<std::size_t> order;
    if (nonOpaque == 0) {
        for (std::size_t k = 0; k < sorted.size(); ++k) order.push_back(k);
    } else {
        for (std::size_t k = 0; k < sorted.size(); ++k)
            if (alphaOf(sorted[k]) != 255) order.push_back(k);
        for (std::size_t k = sorted.size(); k-- > 0;)
            if (alphaOf(sorted[k]) == 255) order.push_back(k);
    }
    for (std::size_t index = 0; index < order.size(); ++index) {
        const std::int32_t v = sorted[order[index]];
        const std::uint32_t alpha = alphaOf(v);
        form.sample[order[index]] = std::uint8_t(index);
        form.palette.push_back(straight(channel(v, 16), alpha));
        form.palette.push_back(straight(channel(v, 8), alpha));
        form.palette.push_back(straight(channel(v, 0), alpha));
        if (alpha != 255) form.transparency.push_back(std::uint8_t(alpha));
    }
    writeBytes();
    return form;
}

Form analyseTrueColorForm(const c32bppDIB& dib) {
    Form form;
    if (!dib.Alpha()) {
        form.type = kRgb;
        return form;
    }
    // With no partly transparent pixel, a colour no opaque pixel has can stand for the clear ones.
    std::array<std::array<bool, 256>, 3> used{};
    const std::uint8_t* p = dib.BitsPointer();
    const std::size_t count = std::size_t(dib.Width()) * std::size_t(dib.Height());
    for (std::size_t i = 0; i < count; ++i, p += 4) {
        if (p[3] == 255) {
            used[0][p[0]] = used[1][p[1]] = used[2][p[2]] = true;
        } else if (p[3] != 0) {
            return form;  // RGBA
        }
    }
    for (const auto& channel : used) {  // blue, green, red
        const auto unused = std::find(channel.begin(), channel.end(), false);
        if (unused != channel.end()) {
            form.type = kRgb;
            form.key = int(unused - channel.begin());
            return form;
        }
    }
    return form;
}

// --- Rows ---------------------------------------------------------------------------------

// One container row as true-colour samples.
class RowConverter {
public:
    RowConverter(const Form& form, std::size_t width) : form_(form), width_(width) {}

    void convert(const std::uint8_t* src, std::uint8_t* out) {
        switch (form_.type) {
            case kGrey:
            case kPalette:
                break;  // written by the analysis
            case kRgb:
                for (std::size_t x = 0; x < width_; ++x, src += 4, out += 3) {
                    if (form_.key >= 0 && src[3] == 0) {
                        out[0] = out[1] = out[2] = std::uint8_t(form_.key);
                    } else {
                        out[0] = src[2], out[1] = src[1], out[2] = src[0];
                    }
                }
                break;
            case kRgba:
                for (std::size_t x = 0; x < width_; ++x, src += 4, out += 4) {
                    const std::uint32_t a = src[3];
                    out[0] = straight(src[2], a), out[1] = straight(src[1], a), out[2] = straight(src[0], a);
                    out[3] = std::uint8_t(a);
                }
                break;
        }
    }

private:
    const Form& form_;
    std::size_t width_;
};


int absDiff(int a, int b) { return a > b ? a - b : b - a; }

// The byte a filter predicts for position i: `raw` is the row, `prior` the row above.
template <FilterType Type>
int predict(const std::uint8_t* raw, const std::uint8_t* prior, std::size_t i, std::size_t bpp) {
    const int left = i >= bpp ? raw[i - bpp] : 0;
    if constexpr (Type == kNone) return 0;
    if constexpr (Type == kSub) return left;
    if constexpr (Type == kUp) return prior[i];
    if constexpr (Type == kAverage) return (left + prior[i]) / 2;
    if constexpr (Type == kPaeth) return pixel::Paeth(left, prior[i], i >= bpp ? prior[i - bpp] : 0);
}

template <FilterType Type>
void filterWith(const std::uint8_t* raw, const std::uint8_t* prior, std::size_t length, std::size_t bpp,
                std::uint8_t* out) {
    for (std::size_t i = 0; i < length; ++i) out[i] = std::uint8_t(raw[i] - predict<Type>(raw, prior, i, bpp));
}

void filterRow(std::uint8_t type, const std::uint8_t* raw, const std::uint8_t* prior, std::size_t length,
               std::size_t bpp, std::uint8_t* out) {
    switch (type) {
        case kNone: std::memcpy(out, raw, length); break;
        case kSub: filterWith<kSub>(raw, prior, length, bpp, out); break;
        case kUp: filterWith<kUp>(raw, prior, length, bpp, out); break;
        case kAverage: filterWith<kAverage>(raw, prior, length, bpp, out); break;
        default: filterWith<kPaeth>(raw, prior, length, bpp, out); break;
    }
}

// Sum of |byte - prediction| (differences as plain integers, no wrapping), abandoned once it
// exceeds `best`: then something above `best` is answered.
template <FilterType Type>
std::uint64_t costOf(const std::uint8_t* raw, const std::uint8_t* prior, std::size_t length, std::size_t bpp,
                     std::uint64_t best) {
    constexpr std::size_t kCheckEvery = 64;
    std::uint64_t sum = 0;
    for (std::size_t start = 0; start < length; start += kCheckEvery) {
        const std::size_t end = std::min(length, start + kCheckEvery);
        for (std::size_t i = start; i < end; ++i) sum += std::uint64_t(absDiff(raw[i], predict<Type>(raw, prior, i, bpp)));
        if (sum > best) return sum;
    }
    return sum;
}

// Option 6: the filter of least cost, later filters winning ties; None is the choice to beat
// from a cost of 254 a byte. The first row has nothing above it to try Up, Average or Paeth on.
std::uint8_t chooseFilter(const std::uint8_t* raw, const std::uint8_t* prior, std::size_t length, std::size_t bpp,
                          bool firstRow) {
    std::uint64_t best = std::uint64_t(length) * 254;
    std::uint8_t choice = kNone;
    const auto consider = [&](std::uint8_t type, std::uint64_t cost) {
        if (cost > best) return;
        best = std::max<std::uint64_t>(cost, 1);
        choice = type;
    };
    consider(kNone, costOf<kNone>(raw, prior, length, bpp, best));
    consider(kSub, costOf<kSub>(raw, prior, length, bpp, best));
    if (firstRow) return choice;
    consider(kUp, costOf<kUp>(raw, prior, length, bpp, best));
    consider(kAverage, costOf<kAverage>(raw, prior, length, bpp, best));
    consider(kPaeth, costOf<kPaeth>(raw, prior, length, bpp, best));
    return choice;
}

// True-colour rows from the container (grey and palette rows come from the analysis).
std::optional<ImageRows> trueColourRows(const c32bppDIB& dib, const Form& form) {
    auto rows = allocateRows(dib, form.bytesPixel());
    if (!rows) return std::nullopt;
    RowConverter converter(form, std::size_t(dib.Width()));
    for (std::size_t y = 0; y < rows->rows; ++y)  // the container holds the bottom row first
        converter.convert(dib.BitsPointer() + (rows->rows - 1 - y) * std::size_t(dib.scanWidth()), rows->row(y));
    return rows;
}

// Filters the rows where they are, from the bottom up, so that the row above each is still
// unfiltered when it serves as the prior row.
void filterRows(ImageRows& rows, const Form& form, int option) {
    if (option < 0 || option > kAdaptiveFilter) option = 0;
    std::uint8_t fixed = kNone;
    if (option == 0)
        fixed = form.type == kRgb || form.type == kRgba ? kPaeth : kNone;
    else if (option < kAdaptiveFilter)
        fixed = std::uint8_t(option - 1);

    const std::size_t bpp = form.bytesPixel();
    std::vector<std::uint8_t> current(rows.rowBytes), zeros(rows.rowBytes, 0);
    for (std::size_t y = rows.rows; y-- > 0;) {
        std::uint8_t* row = rows.row(y);
        const std::uint8_t* prior = y > 0 ? rows.row(y - 1) : zeros.data();
        const std::uint8_t type =
            option == kAdaptiveFilter ? chooseFilter(row, prior, rows.rowBytes, bpp, y == 0) : fixed;
        row[-1] = type;
        if (type == kNone) continue;
        std::memcpy(current.data(), row, rows.rowBytes);
        filterRow(type, current.data(), prior, rows.rowBytes, bpp, row);
    }
}

}  // namespace

bool cPNGwriter::WritePNG(const c32bppDIB& cHost, const std::string& FileName, std::vector<std::uint8_t>& outStream) {
    if (!FileName.empty()) {
        if (!cHost.Handle() || !cHost.BitsPointer() || cHost.Width() <= 0 || cHost.Height() <= 0) return false;
        // The chunks stream into the new file, which takes the old one's place once complete.
        return platform::ReplaceFile(FileName, [&](int fd) { return Encode(cHost, fd, outStream); });
    }
    outStream.clear();
    if (Encode(cHost, -1, outStream)) return true;
    outStream.clear();
    outStream.shrink_to_fit();
    return false;
}

bool cPNGwriter::Encode(const c32bppDIB& cHost, int fd, std::vector<std::uint8_t>& outStream) {
    const bool toFile = fd >= 0;
    if (!cHost.Handle() || !cHost.BitsPointer() || cHost.Width() <= 0 || cHost.Height() <= 0) return false;
    Zlib zlib;
    if (!zlib.found()) return false;

    ChunkSink sink(fd, outStream, zlib);
    const Compressor compressText = [&zlib](std::span<const std::uint8_t> text, std::vector<std::uint8_t>& out) {
        std::unique_ptr<std::uint8_t[]> packed;
        std::size_t size = 0;
        if (!zlib.compress(text, packed, size)) return false;
        out.assign(packed.get(), packed.get() + size);
        return true;
    };
    const auto writeGroup = [&](ChunkGroup group) {
        for (const PendingChunk& chunk : GroupChunks(group, compressText))
            if (!sink.chunk(chunk.type, chunk.data)) return false;
        return true;
    };

    bool ok = false;
    try {
        std::optional<ImageRows> rows;
        std::optional<Form> form = analysePaletteForm(cHost, rows);
        if (!form) {
            form = analyseTrueColorForm(cHost);
            rows = trueColourRows(cHost, *form);
        }
        ok = rows.has_value();  // false: sizes past what a buffer can hold

        std::array<std::uint8_t, 13> header{};
        putBE32(header.data(), std::uint32_t(cHost.Width()));
        putBE32(header.data() + 4, std::uint32_t(cHost.Height()));
        header[8] = 8;
        header[9] = form->type;  // compression, filter method and interlace stay 0

        // The background in the chosen form; with a full palette that lacks it, none.
        std::vector<std::uint8_t> background;
        if (setFlags_ & kBackgroundBit) {
            const std::uint8_t r = std::uint8_t(background_), g = std::uint8_t(background_ >> 8),
                               b = std::uint8_t(background_ >> 16);
            if (form->type == kPalette) {
                std::size_t index = 0;
                const std::size_t entries = form->palette.size() / 3;
                while (index < entries && !(form->palette[3 * index] == r && form->palette[3 * index + 1] == g &&
                                            form->palette[3 * index + 2] == b))
                    ++index;
                if (index == entries && entries < 256) form->palette.insert(form->palette.end(), {r, g, b});
                if (index < form->palette.size() / 3) background = {std::uint8_t(index)};
            } else if (form->type == kGrey) {
                background = {0, r};
            } else {
                background = {0, r, 0, g, 0, b};
            }
        }

        std::vector<std::uint8_t> transparency;
        if (form->type == kPalette)
            transparency = form->transparency;
        else if (form->key >= 0 && form->type == kGrey)
            transparency = {0, std::uint8_t(form->key)};
        else if (form->key >= 0)
            transparency = {0, std::uint8_t(form->key), 0, std::uint8_t(form->key), 0, std::uint8_t(form->key)};

        ok = ok && sink.put(kSignature) && sink.chunk("IHDR", header) && writeGroup(ChunkGroup::EarlyText) &&
             (form->type != kPalette || sink.chunk("PLTE", form->palette)) &&
             (background.empty() || sink.chunk("bKGD", background)) &&
             (transparency.empty() || sink.chunk("tRNS", transparency));
        if (ok) {
            const int option = (setFlags_ & kFilterOptionBit) ? filterOption_ : 0;
            filterRows(*rows, *form, option);
            std::unique_ptr<std::uint8_t[]> packed;
            std::size_t packedSize = 0;
            ok = zlib.compress(std::span(rows->bytes.get(), rows->size()), packed, packedSize);
            rows.reset();
            // Room for the image data and what follows, so that the array is not copied as it grows.
            if (ok && !toFile)
                outStream.reserve(outStream.size() + packedSize + (packedSize / kMaxChunkData + 1) * 12 + 4096);
            for (std::size_t at = 0; ok && at < packedSize; at += kMaxChunkData)
                ok = sink.chunk("IDAT", std::span(packed.get() + at, std::min(kMaxChunkData, packedSize - at)));
        }
        ok = ok && writeGroup(ChunkGroup::Time) && writeGroup(ChunkGroup::LateText) &&
             writeGroup(ChunkGroup::FreeText) && sink.chunk("IEND", std::span<const std::uint8_t>());
    } catch (...) {
        ok = false;
    }
    return ok;
}

}  // namespace tessary
