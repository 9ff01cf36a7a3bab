// The PNG chunk walk: signature and size rules, IHDR/PLTE/tRNS/IDAT/IEND, checksums (only
// when zlib is there to compute them), gathering the image data, choosing the inflater.
#include "formats/png/png_parser.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>

#include "formats/png/png_header.h"
#include "formats/png/png_inflate.h"
#include "formats/png/png_layout.h"
#include "formats/png/png_reconstruct.h"
#include "imaging/c32bppDIB.h"
#include "formats/colour_readers.h"
#include "imaging/file_helpers.h"
#include "base/stream_range.h"
#include "base/aligned_buffer.h"
#include "base/byte_reader.h"
#include "platform/cdecl.h"
#include "base/checked_size.h"
#include "platform/gdiplus.h"
#include "base/load_error.h"
#include "platform/zlib_binding.h"

namespace tessary {

namespace {

constexpr std::array<std::uint8_t, 8> kSignature = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
// The signature and the IHDR chunk: a shorter file cannot begin a PNG.
constexpr std::int64_t kMinimumFileBytes = 8 + 25;

constexpr std::uint32_t chunkType(const char (&name)[5]) {
    return std::uint32_t(std::uint8_t(name[0])) << 24 | std::uint32_t(std::uint8_t(name[1])) << 16 |
           std::uint32_t(std::uint8_t(name[2])) << 8 | std::uint32_t(std::uint8_t(name[3]));
}
constexpr std::uint32_t kIHDR = chunkType("IHDR");
constexpr std::uint32_t kPLTE = chunkType("PLTE");
constexpr std::uint32_t kTRNS = chunkType("tRNS");
constexpr std::uint32_t kIDAT = chunkType("IDAT");
constexpr std::uint32_t kIEND = chunkType("IEND");

struct ChunkHead {
    platform::BE32 length;
    platform::BE32 type;
};
static_assert(sizeof(ChunkHead) == 8);

// DEFLATE writes at least 2 bits for a match of 258 bytes (a one-bit length code and a
// one-bit distance code): no stream inflates to more than 1032 times its own size.
constexpr std::uint64_t kMaxInflateRatio = 1032;

std::string chunkName(std::uint32_t type) {
    std::string name;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const char c = char(type >> shift);
        name += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return name;
}

// Where the chunks come from. Reads never reach past the data's end.
class ChunkSource {
public:
    virtual ~ChunkSource() = default;
    virtual std::uint64_t size() const = 0;
    // The `count` bytes at `offset`, or nothing when the data do not hold them all: a view that
    // lasts until the next call.
    virtual std::optional<std::span<const std::uint8_t>> bytesAt(std::uint64_t offset, std::uint64_t count) = 0;
    // A packed field or struct at `offset`, or nothing when the data do not hold it.
    template <class T>
    std::optional<T> readAt(std::uint64_t offset) {
        const auto bytes = bytesAt(offset, sizeof(T));
        return bytes ? platform::ReadAt<T>(*bytes, 0) : std::nullopt;
    }
    // Copies the `out.size()` bytes at `offset` into `out`; false when the data do not hold them.
    virtual bool copyAt(std::uint64_t offset, std::span<std::uint8_t> out) = 0;
    // Stream data report a field read from beyond their end; file data just fail.
    virtual bool reportsTruncation() const = 0;
};

class StreamSource final : public ChunkSource {
public:
    explicit StreamSource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    std::uint64_t size() const override { return bytes_.size(); }
    std::optional<std::span<const std::uint8_t>> bytesAt(std::uint64_t offset, std::uint64_t count) override {
        platform::ByteReader reader(bytes_);
        if (!reader.seek(offset)) return std::nullopt;
        return reader.take(count);
    }
    bool copyAt(std::uint64_t offset, std::span<std::uint8_t> out) override {
        const auto part = bytesAt(offset, out.size());
        if (!part) return false;
        std::copy(part->begin(), part->end(), out.begin());
        return true;
    }
    bool reportsTruncation() const override { return true; }

private:
    std::span<const std::uint8_t> bytes_;
};

// Reads one chunk at a time into a buffer sized for that chunk.
class FileSource final : public ChunkSource {
public:
    FileSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    std::uint64_t size() const override { return size_; }
    std::optional<std::span<const std::uint8_t>> bytesAt(std::uint64_t offset, std::uint64_t count) override {
        if (!holds(offset, count)) return std::nullopt;
        if (buffer_.size() < count) buffer_.resize(std::size_t(count));
        const std::span<std::uint8_t> out(buffer_.data(), std::size_t(count));
        if (!copyAt(offset, out)) return std::nullopt;
        return out;
    }
    bool copyAt(std::uint64_t offset, std::span<std::uint8_t> out) override {
        return holds(offset, out.size()) &&
               ReadFileAt(fd_, out.data(), out.size(), std::int64_t(offset)) == out.size();
    }
    bool reportsTruncation() const override { return false; }

private:
    bool holds(std::uint64_t offset, std::uint64_t count) const {
        return (platform::CheckedSize(offset) + count).fitsIn(size_);
    }

    int fd_;
    std::uint64_t size_;
    std::vector<std::uint8_t> buffer_;
};

// The concatenated image data. Sized once to the data's length, which the image data can
// never exceed: growing from half the length by quarters made
// every PNG, whose bulk is image data, copy itself twice; untouched pages cost nothing.
class Gathered {
public:
    explicit Gathered(std::uint64_t dataLength)
        : bytes_(std::make_unique_for_overwrite<std::uint8_t[]>(std::size_t(dataLength))), capacity_(dataLength) {}
    // Room for `count` more bytes, or nothing (chunks lie inside the data, so there always is).
    std::optional<std::span<std::uint8_t>> appendSpace(std::uint64_t count) {
        if (!(platform::CheckedSize(used_) + count).fitsIn(capacity_)) return std::nullopt;
        return std::span<std::uint8_t>(bytes_.get() + used_, std::size_t(count));
    }
    void commit(std::uint32_t count) { used_ += count; }
    std::span<const std::uint8_t> bytes() const { return {bytes_.get(), used_}; }

private:
    std::unique_ptr<std::uint8_t[]> bytes_;
    std::uint64_t capacity_;
    std::size_t used_ = 0;
};

// Where each image-data chunk's data lie, for inflating without gathering them first.
struct Piece {
    std::uint64_t at;
    std::uint64_t length;
};

// The image data, piece by piece: views of stream data, or file data read a slice at a time
// into one reused buffer.
class ImageDataInput final : public png::InflateInput {
public:
    ImageDataInput(ChunkSource& source, const std::vector<Piece>& pieces, std::uint64_t total)
        : source_(source), pieces_(pieces), remaining_(total) {}
    std::span<const std::uint8_t> next() override {
        constexpr std::uint64_t kSlice = 256 * 1024;
        while (index_ < pieces_.size() && done_ == pieces_[index_].length) {
            ++index_;
            done_ = 0;
        }
        if (index_ == pieces_.size() || readFailed_) return {};
        const Piece& piece = pieces_[index_];
        // Stream data come whole; file slices keep the read buffer small.
        const std::uint64_t count =
            source_.reportsTruncation() ? piece.length - done_ : std::min(kSlice, piece.length - done_);
        const auto bytes = source_.bytesAt(piece.at + done_, count);
        if (!bytes) {
            readFailed_ = true;
            return {};
        }
        done_ += count;
        remaining_ -= count;
        return *bytes;
    }
    std::uint64_t remaining() const override { return readFailed_ ? 0 : remaining_; }
    // The file could not be read where the chunk walk found data: no reason is noted for that.
    bool readFailed() const { return readFailed_; }

private:
    ChunkSource& source_;
    const std::vector<Piece>& pieces_;
    std::uint64_t remaining_;
    std::size_t index_ = 0;
    std::uint64_t done_ = 0;
    bool readFailed_ = false;
};

// Takes inflated bytes and keeps none: for a picture whose host could not be sized.
class Discard final : public png::InflateOutput {
public:
    void take(std::span<const std::uint8_t>) override {}
};

enum class Walk { Complete, Failed };

void damaged(const std::string& detail) { platform::NoteDamaged("PNG", detail); }

// The own engine for one decode.
class Engine {
public:
    Engine(ChunkSource& source, c32bppDIB& host, std::string& errorReport)
        : source_(source), host_(host), errorReport_(errorReport) {}

    void run() {
        if (auto found = platform::FindZlib("uncompress")) {
            zlib_ = std::move(*found);
            calls_.emplace();
        }
        // The checksums need zlib, and reading the data for them gathers them on the way;
        // without zlib the data stay where they are until the inflater reads them.
        if (calls_) gathered_.emplace(source_.size());
        if (walk() != Walk::Complete) return;
        if (!haveHeader_) return damaged("no IHDR chunk");
        if (imageDataBytes_ == 0) return damaged("no image data");

        // Refuse a picture its data cannot fill before allocating for it.
        const std::uint64_t needed = std::uint64_t(header_.expectedSize);
        const platform::CheckedSize most = platform::CheckedSize(imageDataBytes_) * kMaxInflateRatio;
        if (!most.overflowed() && most.raw() < needed)
            return damaged("image data too short (needs " + std::to_string(needed) + " bytes, has " +
                           std::to_string(imageDataBytes_) + " compressed)");

        png::Chunks chunks;
        chunks.header = header_;
        chunks.hasPalette = havePalette_;
        chunks.palette = palette_;
        chunks.transparency = transparency_;
        chunks.transparentKey = transparentKey_;

        if (calls_ && png::RowStream::Streams(header_)) {
            {
                png::RowStream rows(chunks);
                Discard discard;
                const bool sized = rows.Begin(host_);
                if (streamWithZlib(gathered_->bytes(), needed, sized ? static_cast<png::InflateOutput&>(rows) : discard)) {
                    if (sized)
                        rows.Finish();
                    else
                        host_.DestroyDIB();
                    return;
                }
            }
            // zlib refused: the own inflater starts afresh and decides.
            StreamSource gathered(gathered_->bytes());
            const std::vector<Piece> whole = {{0, gathered_->bytes().size()}};
            ImageDataInput input(gathered, whole, gathered_->bytes().size());
            return streamOwn(input, chunks);
        }
        if (calls_) {
            platform::AlignedBuffer output{std::size_t(needed)};
            if (!output.data()) throw std::bad_alloc();
            const std::span<std::uint8_t> out(output.data(), output.size());
            if (inflateWithZlib(gathered_->bytes(), out)) {
                png::Reconstruct(chunks, out, host_);
                return;
            }
            // Whatever zlib wrote before refusing must not show where the own inflater stops early.
            std::memset(out.data(), 0, out.size());
            StreamSource gathered(gathered_->bytes());
            const std::vector<Piece> whole = {{0, gathered_->bytes().size()}};
            ImageDataInput input(gathered, whole, gathered_->bytes().size());
            if (inflateOwn(input, out)) png::Reconstruct(chunks, out, host_);
            return;
        }
        ImageDataInput input(source_, pieces_, imageDataBytes_);
        if (png::RowStream::Streams(header_)) return streamOwn(input, chunks);
        platform::AlignedBuffer output{std::size_t(needed)};
        if (!output.data()) throw std::bad_alloc();
        const std::span<std::uint8_t> out(output.data(), output.size());
        if (inflateOwn(input, out)) png::Reconstruct(chunks, out, host_);
    }

private:
    struct Chunk {
        std::uint64_t at;
        std::uint32_t length;
        std::uint32_t type;
        std::array<std::uint8_t, 4> typeBytes;
        std::uint64_t dataAt() const { return at + 8; }
    };

    // Data that end inside a chunk's length, type or CRC field: stream loads tell the user.
    Walk truncated(std::uint64_t at, const char* field) {
        if (source_.reportsTruncation())
            errorReport_ = std::string("The PNG data end inside the ") + field + " field of the chunk at byte " +
                           std::to_string(at) + ".";
        damaged(std::string("data end inside a chunk (its ") + field + " field, at byte " + std::to_string(at) + ")");
        return Walk::Failed;
    }

    Walk walk() {
        const std::uint64_t size = source_.size();
        std::uint64_t at = kSignature.size();
        for (;;) {
            const std::uint64_t left = size - at;  // chunks end inside the data: at <= size
            if (left == 0) {
                // Data that stop cleanly after a chunk have lost their IEND; the next length
                // field is still missing.
                damaged("no IEND chunk");
                return truncated(at, "length");
            }
            if (left < sizeof(ChunkHead::length)) return truncated(at, "length");
            const auto lengthField = source_.readAt<platform::BE32>(at);
            if (!lengthField) return Walk::Failed;
            const std::uint32_t length = *lengthField;
            if (length & 0x80000000u) {
                damaged("chunk length " + std::to_string(length) + " at byte " + std::to_string(at) + " is too large");
                return Walk::Failed;
            }
            if (left < sizeof(ChunkHead)) return truncated(at, "type");
            const auto head = source_.readAt<ChunkHead>(at);
            if (!head) return Walk::Failed;
            Chunk chunk{at, length, head->type, {}};
            std::copy(std::begin(head->type.bytes), std::end(head->type.bytes), chunk.typeBytes.begin());

            const platform::CheckedSize withoutCrc = platform::CheckedSize(at) + sizeof(ChunkHead) + length;
            if (!withoutCrc.fitsIn(size)) {
                damaged("chunk " + chunkName(chunk.type) + " at byte " + std::to_string(at) +
                        " runs past the end of the data (needs " + std::to_string(std::uint64_t(length) + 12) +
                        " bytes, has " + std::to_string(left) + ")");
                return Walk::Failed;
            }
            if (!(withoutCrc + 4).fitsIn(size)) return truncated(at, "CRC");

            if (length == 0) {
                if (chunk.type == kIEND) return Walk::Complete;
            } else {
                switch (chunk.type) {
                    case kIHDR:
                        if (!onHeader(chunk)) return Walk::Failed;
                        break;
                    case kPLTE:
                        if (!onPalette(chunk)) return Walk::Failed;
                        break;
                    case kTRNS:
                        onTransparency(chunk);
                        break;
                    case kIDAT:
                        if (!onImageData(chunk)) return Walk::Failed;
                        break;
                    case kIEND:
                        return Walk::Complete;
                    default:
                        break;  // ancillary and unknown chunks: skipped unread
                }
            }
            at = (withoutCrc + 4).raw();
        }
    }

    // A chunk's data and stored CRC, read together.
    struct Body {
        std::span<const std::uint8_t> data;
        std::uint32_t crc;
    };
    std::optional<Body> body(const Chunk& chunk) {
        const auto bytes = source_.bytesAt(chunk.dataAt(), std::uint64_t(chunk.length) + 4);
        if (!bytes) return std::nullopt;
        platform::ByteReader reader(*bytes);
        const auto data = reader.take(chunk.length);
        const auto crc = reader.u32be();
        if (!data || !crc) return std::nullopt;
        return Body{*data, *crc};
    }

    // Without zlib nothing is checked, and a stored CRC of 0 is never checked. Errors of the
    // dynamic calls propagate; the callers decide which of them count as a mismatch.
    bool crcMatches(const Chunk& chunk, std::span<const std::uint8_t> data, std::uint32_t storedCrc) {
        if (!calls_ || storedCrc == 0) return true;
        // The type and the data need not lie together (image data are read straight into the
        // gathered buffer): crc32 continues from the type's checksum.
        const auto overType =
            calls_->CallFunc(zlib_, platform::retLong, "crc32", {0, chunk.typeBytes.data(), chunk.typeBytes.size()});
        const std::uint32_t partial = std::uint32_t(std::get<std::int32_t>(overType));
        const auto overData =
            calls_->CallFunc(zlib_, platform::retLong, "crc32", {partial, data.data(), data.size()});
        const std::uint32_t computed = std::uint32_t(std::get<std::int32_t>(overData));
        // zlib answering 0 is taken as no answer: the chunk counts as damaged.
        return computed != 0 && computed == storedCrc;
    }

    bool crcMatchesOrCallFailed(const Chunk& chunk, std::span<const std::uint8_t> data, std::uint32_t storedCrc) {
        try {
            return crcMatches(chunk, data, storedCrc);
        } catch (const platform::CallError&) {
            return false;
        }
    }

    static void crcMismatch(const Chunk& chunk) { damaged("CRC mismatch in " + chunkName(chunk.type)); }

    bool onHeader(const Chunk& chunk) {
        const auto b = body(chunk);
        if (!b) return false;
        if (!crcMatchesOrCallFailed(chunk, b->data, b->crc)) {
            crcMismatch(chunk);
            return false;
        }
        png::HeaderFault fault;
        const auto header = png::ReadHeader(b->data, &fault);
        if (!header) {
            if (fault.unsupported)
                platform::NoteUnsupported("PNG", fault.detail);
            else
                damaged("bad IHDR (" + fault.detail + ")");
            return false;
        }
        header_ = *header;
        haveHeader_ = true;
        return true;
    }

    bool onPalette(const Chunk& chunk) {
        if (header_.colourType == png::kGrey || header_.colourType == png::kGreyAlpha) return true;
        const auto b = body(chunk);
        if (!b) return false;
        // An error of the dynamic calls here is the user's to see (the front-end shows it).
        if (!crcMatches(chunk, b->data, b->crc)) {
            crcMismatch(chunk);
            return false;
        }
        if (chunk.length % 3 != 0) {
            damaged("PLTE of " + std::to_string(chunk.length) + " bytes, not whole entries of 3");
            return false;
        }
        palette_.assign(b->data.begin(), b->data.end());
        havePalette_ = true;
        return true;
    }

    void onTransparency(const Chunk& chunk) {
        if (header_.colourType == png::kGreyAlpha || header_.colourType == png::kRgba) return;
        const auto b = body(chunk);
        if (!b || !crcMatchesOrCallFailed(chunk, b->data, b->crc)) return;
        transparentKey_ = png::ReadTransparency(header_.colourType, b->data, transparency_);
    }

    bool onImageData(const Chunk& chunk) {
        imageDataBytes_ += chunk.length;
        if (!gathered_) {
            pieces_.push_back({chunk.dataAt(), chunk.length});
            return true;
        }
        Gathered& gathered = *gathered_;
        // The data and the CRC after them in one read; the CRC's 4 bytes are not kept.
        const auto space = gathered.appendSpace(std::uint64_t(chunk.length) + 4);
        if (!space || !source_.copyAt(chunk.dataAt(), *space)) return false;
        const auto storedCrc = platform::ReadAt<platform::BE32>(*space, chunk.length);
        if (!storedCrc) return false;
        if (!crcMatchesOrCallFailed(chunk, space->first(chunk.length), *storedCrc)) {
            crcMismatch(chunk);
            return false;
        }
        gathered.commit(chunk.length);
        return true;
    }

    bool inflateWithZlib(std::span<const std::uint8_t> compressed, std::span<std::uint8_t> out) {
        // uLongf is 64 bits on this platform: zlib writes the produced length through it.
        unsigned long produced = out.size();
        try {
            const auto result = calls_->CallFunc(zlib_, platform::retLong, "uncompress",
                                                  {out.data(), &produced, compressed.data(), compressed.size()});
            return std::get<std::int32_t>(result) == 0;
        } catch (const platform::CallError&) {
            return false;
        }
    }

    // zlib's own inflate, streamed: its output handed on a window at a time. True exactly when
    // uncompress would succeed on these data with `capacity` bytes of room: the stream ends
    // (checksum included) without more output than that. Errors of the dynamic calls count as a no.
    bool streamWithZlib(std::span<const std::uint8_t> compressed, std::uint64_t capacity,
                        png::InflateOutput& output) {
        // z_stream as zlib lays it out on this platform.
        struct ZStream {
            const std::uint8_t* nextIn;
            std::uint32_t availIn;
            std::uint64_t totalIn;
            std::uint8_t* nextOut;
            std::uint32_t availOut;
            std::uint64_t totalOut;
            const char* msg;
            void* state;
            void* zalloc;
            void* zfree;
            void* opaque;
            std::int32_t dataType;
            std::uint64_t adler;
            std::uint64_t reserved;
        };
        static_assert(sizeof(ZStream) == 112);
        constexpr std::int32_t kOk = 0, kStreamEnd = 1;
        constexpr std::size_t kWindow = 256 * 1024;
        constexpr std::size_t kMostIn = std::size_t(1) << 30;
        const auto window = std::make_unique_for_overwrite<std::uint8_t[]>(kWindow);
        ZStream z{};
        auto call = [&](const char* function, std::initializer_list<platform::CallArg> args) {
            return std::get<std::int32_t>(calls_->CallFunc(zlib_, platform::retLong, function, args));
        };
        try {
            // zlib compares only the major version; the size guards the layout above.
            if (call("inflateInit_", {&z, "1", int(sizeof z)}) != kOk) return false;
        } catch (const platform::CallError&) {
            return false;
        }
        bool ended = false;
        try {
            std::uint8_t spare;
            std::size_t fed = 0;
            std::uint64_t produced = 0;
            for (;;) {
                if (z.availIn == 0 && fed < compressed.size()) {
                    const std::size_t n = std::min(kMostIn, compressed.size() - fed);
                    z.nextIn = compressed.data() + fed;
                    z.availIn = std::uint32_t(n);
                    fed += n;
                }
                // With the picture full, one more byte of room shows whether the data go on.
                const std::uint64_t room = capacity - produced;
                const bool full = room == 0;
                z.nextOut = full ? &spare : window.get();
                z.availOut = full ? 1u : std::uint32_t(std::min<std::uint64_t>(room, kWindow));
                const std::uint32_t offered = z.availOut;
                const std::uint32_t before = z.availIn;
                const std::int32_t result = call("inflate", {&z, 0});
                const std::uint32_t made = offered - z.availOut;
                if (full && made) break;
                if (made) output.take({window.get(), made});
                produced += made;
                if (result == kStreamEnd) {
                    ended = true;
                    break;
                }
                // Anything else is damage, or data that ran out (nothing moved).
                if (result != kOk || (made == 0 && before == z.availIn)) break;
            }
        } catch (const platform::CallError&) {
        }
        try {
            call("inflateEnd", {&z});
        } catch (const platform::CallError&) {
        }
        return ended;
    }

    static void inflateFailed(const char* problem) {
        damaged(std::string("invalid DEFLATE data (") + (problem ? problem : "refused") + ")");
    }

    // The whole inflated image, for pictures that do not stream.
    bool inflateOwn(ImageDataInput& input, std::span<std::uint8_t> out) {
        struct Into final : png::InflateOutput {
            std::span<std::uint8_t> out;
            std::size_t at = 0;
            void take(std::span<const std::uint8_t> bytes) override {
                std::memcpy(out.data() + at, bytes.data(), bytes.size());
                at += bytes.size();
            }
        } into;
        into.out = out;
        const char* problem = nullptr;
        const bool ok = png::InflateStream(input, out.size(), into, nullptr, &problem);
        if (input.readFailed()) return false;
        if (!ok) inflateFailed(problem);
        return ok;
    }

    // Inflates and converts row by row. The outcome is that of inflating everything first: a
    // damaged stream empties the picture and is the reason noted, even past a bad row.
    void streamOwn(ImageDataInput& input, const png::Chunks& chunks) {
        png::RowStream rows(chunks);
        Discard discard;
        const bool sized = rows.Begin(host_);
        png::InflateOutput& output = sized ? static_cast<png::InflateOutput&>(rows) : discard;
        const char* problem = nullptr;
        const bool ok = png::InflateStream(input, std::uint64_t(header_.expectedSize), output, nullptr, &problem);
        if (input.readFailed() || !ok || !sized) {
            host_.DestroyDIB();
            if (!input.readFailed() && !ok) inflateFailed(problem);
            return;
        }
        rows.Finish();
    }

    ChunkSource& source_;
    c32bppDIB& host_;
    std::string& errorReport_;
    std::string zlib_;
    std::optional<platform::cCDECL> calls_;

    png::Header header_;
    bool haveHeader_ = false;
    std::vector<std::uint8_t> palette_;
    bool havePalette_ = false;
    std::vector<std::uint8_t> transparency_;
    std::int32_t transparentKey_ = -1;

    std::optional<Gathered> gathered_;
    std::vector<Piece> pieces_;
    std::uint64_t imageDataBytes_ = 0;
};

bool hasSignature(std::span<const std::uint8_t> first8) {
    return first8.size() >= kSignature.size() && std::equal(kSignature.begin(), kSignature.end(), first8.begin());
}

// Runs the own engine on a container already emptied: whatever fails leaves it so.
void runEngine(ChunkSource& source, c32bppDIB& host, std::string& errorReport) {
    try {
        Engine(source, host, errorReport).run();
    } catch (const platform::CallError& error) {
        errorReport = error.what();
        host.DestroyDIB();
    } catch (const std::bad_alloc&) {
        platform::NoteLoadError("not enough memory to decode the PNG");
        host.DestroyDIB();
    }
}

// The colour chunks, which come before the image data: read on their own, whichever decoder
// made the pixels. Chunks past the data's end end the walk; what was seen counts.
colour::ColourDescription readColour(ChunkSource& source) {
    colour::PngColourChunks colour;
    std::uint64_t at = kSignature.size();
    // Every chunk moves the walk on by at least 12 bytes: it ends.
    for (;;) {
        const auto head = source.readAt<ChunkHead>(at);
        if (!head || head->type == kIDAT || head->type == kIEND) break;
        const std::uint32_t length = head->length;
        if (colour::PngColourChunks::Wanted(head->type)) {
            const auto data = source.bytesAt(at + sizeof(ChunkHead), length);
            if (!data) break;
            colour.take(head->type, *data);
        }
        at = (platform::CheckedSize(at) + sizeof(ChunkHead) + length + 4).raw();
    }
    return colour.result();
}

}  // namespace

bool cPNGparser::LoadStream(std::vector<std::uint8_t>& Stream, c32bppDIB& dibClass, std::int64_t streamOffset,
                            std::int64_t streamLength, std::uintptr_t& GlobalToken) {
    errorReport_.clear();
    const std::int64_t size = std::int64_t(Stream.size());
    // The range may claim more than the array holds: the array's end is the data's end.
    const auto range = platform::CallerRange(Stream, streamOffset, streamLength, {.minimumLength = 8});
    if (!range) return false;
    const std::span<const std::uint8_t> data = *range;
    const std::int64_t length = std::int64_t(data.size());
    if (!hasSignature(data)) return false;
    // From here the bytes are PNG: the container shows this decode's picture or none.
    dibClass.DestroyDIB();

    platform::cGDIPlus gdiplus;
    bool decoded;
    if (streamOffset == 0 && length == size) {
        decoded = gdiplus.LoadWithGdiplus(std::string(), Stream, dibClass, GlobalToken);
    } else {
        std::vector<std::uint8_t> range(data.begin(), data.end());
        decoded = gdiplus.LoadWithGdiplus(std::string(), range, dibClass, GlobalToken);
    }
    StreamSource source(data);
    if (!(decoded && dibClass.Handle() != 0)) runEngine(source, dibClass, errorReport_);
    if (dibClass.Handle() != 0) dibClass.SetColourDescription(readColour(source));
    return true;
}

bool cPNGparser::LoadFile(int FileHandle, const std::string& FileName, c32bppDIB& dibClass,
                          std::uintptr_t& GlobalToken) {
    errorReport_.clear();
    const std::int64_t size = FileSizeOf(FileHandle);
    if (size < kMinimumFileBytes) return false;
    std::array<std::uint8_t, 8> first{};
    if (ReadFileAt(FileHandle, first.data(), first.size(), 0) != first.size() || !hasSignature(first)) return false;
    dibClass.DestroyDIB();

    platform::cGDIPlus gdiplus;
    std::vector<std::uint8_t> noBytes;
    FileSource source(FileHandle, std::uint64_t(size));
    if (!(gdiplus.LoadWithGdiplus(FileName, noBytes, dibClass, GlobalToken) && dibClass.Handle() != 0))
        runEngine(source, dibClass, errorReport_);
    if (dibClass.Handle() != 0) dibClass.SetColourDescription(readColour(source));
    return true;
}

}  // namespace tessary
