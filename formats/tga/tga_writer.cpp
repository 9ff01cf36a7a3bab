// TGA writing: the container as a TGA 2.0 file or byte array. Pixel forms: 32-bit premultiplied
// (the container's own bytes), 32-bit straight, 24-bit, and for opaque pictures of at most 256
// colours 8-bit grey or 8-bit colour-mapped; optional run-length packets; the TGA 2.0 footer,
// with an extension area that declares which alpha (premultiplied or straight) is stored, so
// that no reader has to guess it from the pixel values.
//
// Speed: packets go straight into the output, reserved once at its worst-case length. For 32-bit
// pixels one vector pass a row marks each pixel alike its next one; word-wide bit logic turns
// those marks into the packets' starts, and a kernel writes all packets of the row from the
// starts without a branch a packet (dithered pictures make one every few pixels), converting to
// the stored form on the way and asking for the rows ahead. A run-length attempt that stops
// paying (its packets outgrow the raw rows) stores the rows raw while only counting packets, so
// a picture that does not compress is read once.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <memory>
#include <ctime>
#include <stdexcept>
#include <string_view>
#include <unistd.h>

#include "base/pixel_rules.h"
#include "formats/colour_table.h"
#include "formats/tga/tga_parser.h"
#include "imaging/c32bppDIB.h"
#include "imaging/file_helpers.h"
#include "imaging/simd/kernels.h"
#include "base/aligned_buffer.h"
#include "base/checked_size.h"

namespace tessary {

namespace {

using platform::CheckedSize;
using platform::LE16;
using platform::LE32;

constexpr LE16 le16(unsigned v) { return LE16{{std::uint8_t(v), std::uint8_t(v >> 8)}}; }
constexpr LE32 le32(std::uint32_t v) {
    return LE32{{std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)}};
}

// The 16-bit size fields of the header: larger pictures cannot be described.
constexpr std::int32_t kMaxSide = 65535;
constexpr std::size_t kMaxPacket = 128;
constexpr std::string_view kSoftwareId = "Quorvex Tessary Imaging";
constexpr std::string_view kFooterText = "TRUEVISION-XFILE.";

struct ExtensionArea {
    LE16 size;
    std::uint8_t author[41];
    std::uint8_t comments[324];
    LE16 stamp[6];  // month, day, year, hour, minute, second
    std::uint8_t jobName[41];
    LE16 jobTime[3];
    std::uint8_t softwareId[41];
    LE16 softwareVersion;
    std::uint8_t versionLetter;
    LE32 keyColour;
    LE16 aspectRatio[2];
    LE16 gamma[2];
    LE32 colourCorrectionOffset;
    LE32 postageStampOffset;
    LE32 scanLineOffset;
    std::uint8_t attributesType;  // 3: straight alpha, 4: premultiplied alpha
};
static_assert(sizeof(ExtensionArea) == 495);
static_assert(offsetof(ExtensionArea, stamp) == 367 && offsetof(ExtensionArea, softwareId) == 426);
static_assert(offsetof(ExtensionArea, keyColour) == 470 && offsetof(ExtensionArea, attributesType) == 494);

struct Footer {
    LE32 extensionOffset;
    LE32 developerOffset;
    char signature[18];  // the text and its terminating zero
};
static_assert(sizeof(Footer) == 26);

template <class T>
void append(std::vector<std::uint8_t>& out, const T& field) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&field);
    out.insert(out.end(), bytes, bytes + sizeof(T));
}

// Stores pixels in their file form.
using StoreFn = void (*)(const std::uint32_t* pixels, std::uint8_t* out, std::size_t count);

void storeAsIs(const std::uint32_t* pixels, std::uint8_t* out, std::size_t count) {
    std::memcpy(out, pixels, count * 4);
}

// Writes at the end of the output, whose capacity is reserved for the worst case. The vector
// grows (zero-filled) a piece at a time ahead of the writing, so the fill is in cache when it
// is overwritten and nothing beyond the data is touched; finish() gives back what is left.
class Output {
public:
    explicit Output(std::vector<std::uint8_t>& bytes) : bytes_(bytes), end_(bytes.size()) {}
    std::size_t size() const { return end_; }
    // Room for `n` bytes at the end, written and then claimed with advance().
    std::uint8_t* room(std::size_t n) {
        if (bytes_.size() - end_ < n) bytes_.resize(std::max(end_ + n, std::min(bytes_.capacity(), end_ + kPiece)));
        return bytes_.data() + end_;
    }
    void advance(std::size_t n) { end_ += n; }
    void truncate(std::size_t size) { end_ = size; }
    void finish() { bytes_.resize(end_); }

private:
    static constexpr std::size_t kPiece = 32768;
    std::vector<std::uint8_t>& bytes_;
    std::size_t end_;
};

// The last set bit before bit `to`; there is one.
std::size_t lastSetBefore(const std::uint64_t* words, std::size_t to) {
    std::size_t w = (to - 1) / 64;
    std::uint64_t word = words[w] & (~std::uint64_t(0) >> (63 - (to - 1) % 64));
    while (word == 0) word = words[--w];
    return w * 64 + 63 - std::size_t(__builtin_clzll(word));
}

// Words of packet starts for a row of `width` pixels (see the emitPackets kernel).
constexpr std::size_t startWords(std::size_t width) { return width / 64 + 4; }

// Where the packets of a row begin, as bits, from its pair bits; bit `width` is set as well.
// Packets as the writer makes them (two alike pixels begin a run, a raw packet ends before the
// next pair) begin at the first pixel, after a run's last pixel, and where a run begins after a
// pixel not alike it: start(x) = !pair(x - 1) && (pair(x) || pair(x - 2)), one word at a time.
// Then the limit of 128 pixels: a longer span covers at least one whole word without a start,
// so only those are looked at. Cut every 128 pixels, a span ends where it did, except a run of
// 128k + 1: its last pixel, alone, is no run and begins a raw packet that takes in a raw packet
// right after it, which may need cutting in turn.
void packetStarts(const std::uint64_t* pairs, std::size_t width, std::uint64_t* starts) {
    const std::size_t pairWords = (width + 63) / 64, last = width / 64;
    std::uint64_t before = 0;  // the previous word of pair bits
    for (std::size_t w = 0; w <= last; ++w) {
        const std::uint64_t b = w < pairWords ? pairs[w] : 0;
        starts[w] = ~(b << 1 | before >> 63) & (b | b << 2 | before >> 62);
        before = b;
    }
    const std::uint64_t end = std::uint64_t(1) << (width % 64);
    starts[last] = (starts[last] & (end - 1)) | end;
    starts[last + 1] = starts[last + 2] = starts[last + 3] = 0;
    starts[0] |= 1;

    std::size_t done = 0;  // spans before this bit are cut already
    for (std::size_t w = 1; w < last; ++w) {
        if (starts[w] != 0 || w * 64 < done) continue;
        std::size_t from = lastSetBefore(starts, w * 64), to = simd::NextSetFrom(starts, w * 64 + 64);
        while (to - from > kMaxPacket) {
            for (std::size_t p = from + kMaxPacket; p < to; p += kMaxPacket)
                starts[p / 64] |= std::uint64_t(1) << (p % 64);
            if (!simd::BitAt(pairs, from) || (to - from) % kMaxPacket != 1 || to == width || simd::BitAt(pairs, to)) break;
            starts[to / 64] &= ~(std::uint64_t(1) << (to % 64));
            from = to - 1;
            to = simd::NextSetFrom(starts, to + 1);
        }
        done = to;
    }
}

// Extra bytes a vector packet writer may store past its packets.
constexpr std::size_t kWriteSlack = 64;

// Pixel forms: what a pixel is (a 32-bit container value or an 8-bit index), how pixels
// compare and how they are stored.
//
// 32-bit values: the pair bits of a row give where its packets begin, and the emitPackets kernel
// writes the packets from the container's values, converting them to straight alpha on the way
// where that is the stored form.
template <simd::PixelMatch Match>
class Form32 {
public:
    using Value = std::uint32_t;
    Form32(const simd::Kernels& kernels, std::size_t bytes, StoreFn store, std::size_t width)
        : bytes(bytes), kernels_(kernels), store_(store), pairs_((width + 63) / 64), starts_(startWords(width)),
          straight_(Match == simd::PixelMatch::straight ? width : 0) {}
    std::size_t bytes;  // stored bytes a pixel
    static constexpr bool asIs = Match == simd::PixelMatch::exact;  // stored as the container holds them

    // The row's packets appended to `out`, or with `out` null only counted; answers their length.
    // `ahead` (or null) is a row wanted soon.
    std::size_t encode(const Value* v, std::size_t width, Output* out, const Value* ahead) {
        kernels_.pairBits(v, width, pairs_.data(), Match);
        packetStarts(pairs_.data(), width, starts_.data());
        if (!out)
            return kernels_.emitPackets(v, width, starts_.data(), pairs_.data(), unsigned(bytes), false, nullptr,
                                        ahead);
        bool straight = Match == simd::PixelMatch::straight;
        if (straight && kernels_.emitPackets == &simd::scalar::EmitPackets) {
            // The plain packet writer would convert pixel by pixel, through divisions: the row is
            // converted first by the set's own kernel.
            kernels_.toStraight(v, reinterpret_cast<std::uint8_t*>(straight_.data()), width);
            v = straight_.data();
            straight = false;
        }
        std::uint8_t* room = out->room(width * (bytes + 1) + kWriteSlack);
        const std::size_t length = kernels_.emitPackets(v, width, starts_.data(), pairs_.data(), unsigned(bytes),
                                                        straight, room, ahead);
        out->advance(length);
        return length;
    }
    void put(std::uint8_t* out, const Value* v, std::size_t n) const {
        if constexpr (asIs)
            std::memcpy(out, v, n * 4);
        else
            store_(v, out, n);
    }

private:
    const simd::Kernels& kernels_;
    StoreFn store_;
    std::vector<std::uint64_t> pairs_, starts_;
    std::vector<std::uint32_t> straight_;  // a row converted, for the plain packet writer
};

struct Form8 {
    const simd::Kernels& kernels;
    using Value = std::uint8_t;
    static constexpr std::size_t bytes = 1;
    static constexpr bool asIs = true;
    static void scan(const Value*, std::size_t) {}
    static bool alike(const Value* v, std::size_t x) { return v[x] == v[x + 1]; }
    // v[to] is the last byte read.
    std::size_t firstPair(const Value* v, std::size_t from, std::size_t to) const {
        return kernels.firstEqualPair(v, from, to);
    }
    static std::size_t runEnd(const Value* v, std::size_t from, std::size_t to) {
        const Value value = v[from - 1];
        return std::size_t(std::find_if(v + from, v + to, [value](Value x) { return x != value; }) - v);
    }
    static void put(std::uint8_t* out, const Value* v, std::size_t n) { std::memcpy(out, v, n); }
};

// Run-length packets of one row appended to `out`, or with `out` null only counted; answers
// their length. Two or more alike pixels make a run packet, anything else a raw packet that
// ends before the next pair; no packet holds more than 128 pixels or crosses the row's end.
template <class Form>
std::size_t encodeRow(Form& form, const typename Form::Value* v, std::size_t width, Output* out,
                      const typename Form::Value* = nullptr) {
    form.scan(v, width);
    const std::size_t p = form.bytes;
    // Room for the row's worst case once, packets written through a plain pointer.
    std::uint8_t* const start = out ? out->room(width * (p + 1)) : nullptr;
    std::uint8_t* o = start;
    std::size_t length = 0;
    std::size_t x = 0;
    while (x < width) {
        const std::size_t limit = std::min(width, x + kMaxPacket);
        if (x + 1 < width && form.alike(v, x)) {
            const std::size_t n = form.runEnd(v, x + 2, limit) - x;
            if (o) {
                o[0] = std::uint8_t(128 + n - 1);
                form.put(o + 1, v + x, 1);
                o += 1 + p;
            }
            length += 1 + p;
            x += n;
        } else {
            // A pair can only start where a next pixel exists; without one the packet runs on.
            const std::size_t pairFrom = std::min(limit, width - 1);
            std::size_t end = form.firstPair(v, x + 1, pairFrom);
            if (end == pairFrom) end = limit;
            const std::size_t n = end - x;
            if (o) {
                o[0] = std::uint8_t(n - 1);
                form.put(o + 1, v + x, n);
                o += 1 + n * p;
            }
            length += 1 + n * p;
            x = end;
        }
    }
    if (out) out->advance(std::size_t(o - start));
    return length;
}

template <simd::PixelMatch Match>
std::size_t encodeRow(Form32<Match>& form, const std::uint32_t* v, std::size_t width, Output* out,
                      const std::uint32_t* ahead = nullptr) {
    return form.encode(v, width, out, ahead);
}

// The worst a row can come to: one header a pixel besides its bytes.
constexpr std::size_t worstRowBytes(std::size_t width, int p) { return width * std::size_t(p + 1); }

// Appends the pixel data (rows of `width` values from `pixels`) to `bytes`, run-length encoded
// when that is shorter; answers whether it was. `bytes` has room reserved for the worst case.
//
// Once the packets outgrow the raw rows, the rows written so far are rewritten raw and every
// further row is stored raw while its packets are only counted: a picture that does not compress
// is then read once, with each row still in cache when it is stored. Should the count still come
// out shorter at the end (early rows noisy, later ones flat), the packets are written anew.
template <class Form>
bool appendPixels(std::vector<std::uint8_t>& bytes, Form form, const typename Form::Value* pixels,
                  std::size_t width, std::size_t height, bool runLength) {
    const std::size_t rowBytes = width * form.bytes;
    Output out(bytes);
    const std::size_t start = out.size();
    auto putRaw = [&](std::size_t y) {
        form.put(out.room(rowBytes), pixels + y * width, width);
        out.advance(rowBytes);
    };

    if (!runLength) {
        if (form.asIs) {
            // The container's own bytes: one copy, without the zero fill.
            out.finish();
            const auto* all = reinterpret_cast<const std::uint8_t*>(pixels);
            bytes.insert(bytes.end(), all, all + rowBytes * height);
            return false;
        }
        for (std::size_t y = 0; y < height; ++y) putRaw(y);
        out.finish();
        return false;
    }

    std::size_t total = 0;
    bool packets = true;  // the output holds packets, not raw rows
    for (std::size_t y = 0; y < height; ++y) {
        // Two rows on, to be read while this one is written.
        const auto* ahead = y + 2 < height ? pixels + (y + 2) * width : nullptr;
        total += encodeRow(form, pixels + y * width, width, packets ? &out : nullptr, ahead);
        if (packets && total > rowBytes * (y + 1)) {
            packets = false;
            out.truncate(start);
            for (std::size_t row = 0; row <= y; ++row) putRaw(row);
        } else if (!packets) {
            putRaw(y);
        }
    }
    const bool encoded = total < rowBytes * height;
    if (encoded && !packets) {
        out.truncate(start);
        for (std::size_t y = 0; y < height; ++y) encodeRow(form, pixels + y * width, width, &out);
    } else if (!encoded && packets) {
        // As long as the raw rows, to the byte: raw is kept.
        out.truncate(start);
        for (std::size_t y = 0; y < height; ++y) putRaw(y);
    }
    out.finish();
    return encoded;
}

// A fresh output of many megabytes costs a page fault for every 4 KiB written, which can take
// longer than the encoding itself; large pages cut the faults to one per 2 MiB. Only advice:
// where the system declines, nothing changes.
void adviseLargePages(std::vector<std::uint8_t>& out) { platform::AdviseHugePages(out.data(), out.capacity()); }

}  // namespace

bool cTGAparser::SaveAsTGA(const std::string& FileName, std::vector<std::uint8_t>& outStream, const c32bppDIB* cHost,
                           bool allowPreMultipliedAlpha, bool useCompression, bool useBitReduction) {
    if (!cHost || !cHost->Handle() || !cHost->BitsPointer()) return false;
    // The header's 16-bit sizes would describe another picture: refuse before touching any file.
    if (cHost->Width() < 1 || cHost->Height() < 1 || cHost->Width() > kMaxSide || cHost->Height() > kMaxSide)
        return false;
    const Options options{allowPreMultipliedAlpha, useCompression, useBitReduction};
    try {
        if (FileName.empty()) return EncodeTGA(outStream, *cHost, options);
        std::vector<std::uint8_t> bytes;
        return EncodeTGA(bytes, *cHost, options) && platform::ReplaceFile(FileName, bytes);
    } catch (const std::exception&) {
        // Out of memory for the output array, in practice.
        if (FileName.empty()) outStream.clear();
        return false;
    }
}

bool cTGAparser::EncodeTGA(std::vector<std::uint8_t>& out, const c32bppDIB& cHost, const Options& options) {
    out.clear();
    const std::size_t width = std::size_t(cHost.Width()), height = std::size_t(cHost.Height());
    const bool alpha = cHost.Alpha();
    const bool premultiplied = alpha && options.allowPreMultipliedAlpha;
    const bool runLength = options.useCompression && width >= 3;

    FileHeader header{};
    Reduced reduced;
    const bool reducedOk = options.useBitReduction && !alpha && ReduceToPalette(cHost, reduced);
    int pixelBytes = 0;
    if (reducedOk) {
        pixelBytes = 1;
        header.pixelDepth = 8;
        if (reduced.grey) {
            header.imageType = 3;
        } else {
            header.colourMapType = 1;
            header.imageType = 1;
            header.colourMapLength = le16(unsigned(reduced.colourMap.size() / 3));
            header.colourMapEntrySize = 24;
        }
    } else {
        pixelBytes = alpha ? 4 : 3;
        header.pixelDepth = std::uint8_t(pixelBytes * 8);
        header.imageType = 2;
    }
    header.width = le16(unsigned(width));
    header.height = le16(unsigned(height));
    header.descriptor = alpha ? 8 : 0;

    const std::size_t extensionBytes = alpha ? sizeof(ExtensionArea) : 0;
    const CheckedSize fixed =
        CheckedSize(sizeof(FileHeader)) + reduced.colourMap.size() + extensionBytes + sizeof(Footer);
    const CheckedSize rowBytes = runLength ? CheckedSize(worstRowBytes(width, pixelBytes))
                                           : platform::RowBytes(std::int64_t(width), 8u * pixelBytes);
    const CheckedSize pixelData = platform::BufferBytes(rowBytes, std::int64_t(height));
    const auto worst = (fixed + pixelData + kWriteSlack).value();
    if (!worst) return false;
    out.reserve(*worst);
    adviseLargePages(out);

    append(out, header);
    out.insert(out.end(), reduced.colourMap.begin(), reduced.colourMap.end());
    const std::size_t imageTypeAt = offsetof(FileHeader, imageType);
    bool encoded = false;
    if (reducedOk) {
        encoded = appendPixels(out, Form8{simd::Active()}, reduced.pixels.data(), width, height, runLength);
    } else {
        const simd::Kernels& kernels = simd::Active();
        const auto* pixels = reinterpret_cast<const std::uint32_t*>(cHost.BitsPointer());
        using simd::PixelMatch;
        if (premultiplied)
            encoded = appendPixels(out, Form32<PixelMatch::exact>(kernels, 4, storeAsIs, width), pixels, width, height,
                                   runLength);
        else if (alpha)
            encoded = appendPixels(out, Form32<PixelMatch::straight>(kernels, 4, kernels.toStraight, width), pixels, width,
                                   height, runLength);
        else
            encoded = appendPixels(out, Form32<PixelMatch::colour>(kernels, 3, kernels.toBgr, width), pixels, width, height,
                                   runLength);
    }
    if (encoded) out[imageTypeAt] = std::uint8_t(out[imageTypeAt] + 8);

    Footer footer{};
    if (alpha) {
        footer.extensionOffset = le32(std::uint32_t(out.size()));
        append(out, BuildExtensionArea(premultiplied ? kPremultipliedAlpha : kStraightAlpha));
    }
    std::memcpy(footer.signature, kFooterText.data(), kFooterText.size());
    append(out, footer);
    // A run-length result far below the reservation gives the rest back.
    if (out.size() < out.capacity() / 2) out.shrink_to_fit();
    return true;
}

bool cTGAparser::ReduceToPalette(const c32bppDIB& cHost, Reduced& reduced) {
    const std::size_t width = std::size_t(cHost.Width()), height = std::size_t(cHost.Height());
    const auto* pixels = reinterpret_cast<const std::uint32_t*>(cHost.BitsPointer());
    // Opaque: the alpha byte is 255 whatever the buffer holds, so a colour is one value.
    constexpr std::uint32_t kOpaque = 0xFF000000u;
    // One pass: each pixel gets the number of its colour in the order first met, while the
    // colours are gathered (a photo gives up within its first rows); a table from those
    // numbers to the final bytes then rewrites them.
    const auto table = std::make_unique<ColourTable>();
    std::vector<std::int32_t> sorted, met;
    sorted.reserve(256);
    met.reserve(256);
    bool grey = true;
    std::vector<std::uint8_t>& out = reduced.pixels;
    out.clear();
    out.reserve(width * height);
    std::uint32_t previous = 0;  // no pixel's value: every one has the alpha byte set
    std::uint8_t number = 0;
    for (std::size_t y = 0; y < height; ++y) {
        out.resize((y + 1) * width);  // a row at a time: nothing touched beyond what is written
        const std::uint32_t* row = pixels + y * width;
        std::uint8_t* numbers = out.data() + y * width;
        for (std::size_t x = 0; x < width; ++x) {
            const std::uint32_t v = row[x] | kOpaque;
            if (v != previous) {
                previous = v;
                const std::size_t slot = table->slotOf(v);
                if (!table->holds(slot)) {
                    if (met.size() == 256) return false;
                    table->put(slot, v, std::uint8_t(met.size()));
                    met.push_back(std::int32_t(v));
                    std::size_t at = 0;
                    FindSortedColor(sorted, std::int32_t(v), at);
                    sorted.insert(sorted.begin() + std::ptrdiff_t(at), std::int32_t(v));
                    const std::uint8_t b = std::uint8_t(v), g = std::uint8_t(v >> 8), r = std::uint8_t(v >> 16);
                    if (b != g || g != r) grey = false;
                }
                number = table->byteAt(slot);
            }
            numbers[x] = number;
        }
    }
    // Grey pictures store the level itself; the others their colour's place in the sorted list.
    std::array<std::uint8_t, 256> byteOf{};
    for (std::size_t k = 0; k < met.size(); ++k) {
        std::size_t at = 0;
        FindSortedColor(sorted, met[k], at);
        byteOf[k] = grey ? std::uint8_t(met[k]) : std::uint8_t(at);
    }
    for (std::uint8_t& b : out) b = byteOf[b];
    reduced.grey = grey;
    reduced.colourMap.clear();
    if (grey) return true;
    reduced.colourMap.resize(sorted.size() * 3);
    for (std::size_t k = 0; k < sorted.size(); ++k) {
        const auto v = std::uint32_t(sorted[k]);
        reduced.colourMap[k * 3] = std::uint8_t(v);
        reduced.colourMap[k * 3 + 1] = std::uint8_t(v >> 8);
        reduced.colourMap[k * 3 + 2] = std::uint8_t(v >> 16);
    }
    return true;
}

bool cTGAparser::FindSortedColor(std::span<const std::int32_t> sorted, std::int32_t value, std::size_t& position) {
    std::size_t low = 0, high = sorted.size();
    while (low < high) {
        const std::size_t mid = low + (high - low) / 2;
        if (sorted[mid] == value) {
            position = mid;
            return true;
        }
        if (sorted[mid] < value)
            low = mid + 1;
        else
            high = mid;
    }
    position = low;
    return false;
}

std::array<std::uint8_t, 495> cTGAparser::BuildExtensionArea(std::uint8_t attributesType) {
    ExtensionArea area{};
    area.size = le16(sizeof(ExtensionArea));
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (localtime_r(&now, &local)) {
        const int stamp[6] = {local.tm_mon + 1, local.tm_mday, local.tm_year + 1900,
                              local.tm_hour,    local.tm_min,  local.tm_sec};
        for (int i = 0; i < 6; ++i) area.stamp[i] = le16(unsigned(stamp[i]));
    }
    std::memcpy(area.softwareId, kSoftwareId.data(), kSoftwareId.size());
    area.softwareVersion = le16(3);
    area.versionLetter = 1;
    area.keyColour = le32(0xFFFFFFFFu);
    area.attributesType = attributesType;
    std::array<std::uint8_t, 495> bytes;
    std::memcpy(bytes.data(), &area, sizeof area);
    return bytes;
}


}  // namespace tessary
