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

#include "formats/png/png_header.h"
#include "formats/png/png_inflate.h"
#include "formats/png/png_layout.h"
#include "formats/png/png_reconstruct.h"
#include "imaging/c32bppDIB.h"
#include "imaging/file_helpers.h"
#include "platform/aligned_buffer.h"
#include "platform/byte_reader.h"
#include "platform/cdecl.h"
#include "platform/gdiplus.h"
#include "platform/zlib_binding.h"

namespace tessary {

namespace {

constexpr std::array<std::uint8_t, 8> kSignature = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
constexpr std::int64_t kMinimumFileBytes = 57;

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

// Where the chunks come from. Reads never reach past the data's end.
class ChunkSource {
public:
    virtual ~ChunkSource() = default;
    virtual std::uint64_t size() const = 0;
    // Copies up to `count` bytes from `offset`; answers how many the data held.
    virtual std::size_t readAt(std::uint64_t offset, std::uint8_t* out, std::size_t count) = 0;
    // `count` bytes at `offset` (inside the data): a view that lasts until the next call.
    virtual std::optional<std::span<const std::uint8_t>> view(std::uint64_t offset, std::uint32_t count) = 0;
    // Stream data report a field read from beyond their end; file data just fail.
    virtual bool reportsTruncation() const = 0;
};

class StreamSource final : public ChunkSource {
public:
    explicit StreamSource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    std::uint64_t size() const override { return bytes_.size(); }
    std::size_t readAt(std::uint64_t offset, std::uint8_t* out, std::size_t count) override {
        if (offset >= bytes_.size()) return 0;
        const std::size_t n = std::min<std::uint64_t>(count, bytes_.size() - offset);
        std::memcpy(out, bytes_.data() + offset, n);
        return n;
    }
    std::optional<std::span<const std::uint8_t>> view(std::uint64_t offset, std::uint32_t count) override {
        if (offset > bytes_.size() || count > bytes_.size() - offset) return std::nullopt;
        return bytes_.subspan(std::size_t(offset), count);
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
    std::size_t readAt(std::uint64_t offset, std::uint8_t* out, std::size_t count) override {
        if (offset >= size_) return 0;
        count = std::min<std::uint64_t>(count, size_ - offset);
        return ReadFileAt(fd_, out, count, std::int64_t(offset));
    }
    std::optional<std::span<const std::uint8_t>> view(std::uint64_t offset, std::uint32_t count) override {
        if (offset > size_ || count > size_ - offset) return std::nullopt;
        if (buffer_.size() < count) buffer_.resize(count);
        if (ReadFileAt(fd_, buffer_.data(), count, std::int64_t(offset)) != count) return std::nullopt;
        return std::span<const std::uint8_t>(buffer_.data(), count);
    }
    bool reportsTruncation() const override { return false; }

private:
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
    // Room for `count` more bytes, or null (chunks lie inside the data, so there always is).
    std::uint8_t* appendSpace(std::uint32_t count) {
        return used_ + count <= capacity_ ? bytes_.get() + used_ : nullptr;
    }
    void commit(std::uint32_t count) { used_ += count; }
    std::span<const std::uint8_t> bytes() const { return {bytes_.get(), used_}; }

private:
    std::unique_ptr<std::uint8_t[]> bytes_;
    std::uint64_t capacity_;
    std::size_t used_ = 0;
};

enum class Walk { Complete, Failed };

// The own engine for one decode.
class Engine {
public:
    Engine(ChunkSource& source, c32bppDIB& host, std::string& errorReport)
        : source_(source), host_(host), errorReport_(errorReport) {}

    void run() {
        if (auto found = platform::FindZlib("uncompress")) {
            zlib_ = std::move(*found);
            bridge_.emplace();
        }
        Gathered gathered(source_.size());
        if (walk(gathered) != Walk::Complete || gathered.bytes().empty() || !haveHeader_) return;

        png::Chunks chunks;
        chunks.header = header_;
        chunks.hasPalette = havePalette_;
        chunks.palette = palette_;
        chunks.transparency = transparency_;
        chunks.transparentKey = transparentKey_;

        platform::AlignedBuffer output(std::size_t(header_.expectedSize));
        if (!output.data()) return;
        const std::span<std::uint8_t> out(output.data(), output.size());
        if (!inflate(gathered.bytes(), out)) return;
        png::Reconstruct(chunks, out, host_);
    }

private:
    Walk walk(Gathered& gathered) {
        std::uint64_t at = kSignature.size();
        for (;;) {
            std::array<std::uint8_t, sizeof(ChunkHead)> raw{};
            const std::size_t got = source_.readAt(at, raw.data(), raw.size());
            if (got < 4) {
                if (source_.reportsTruncation())
                    errorReport_ = "The PNG data end inside the length field of the chunk at byte " + std::to_string(at) + ".";
                return Walk::Failed;
            }
            ChunkHead head;
            std::memcpy(&head, raw.data(), sizeof head);
            const std::uint32_t length = head.length;
            if (length & 0x80000000u) return Walk::Failed;
            // 64-bit sum: a length near 2^31 cannot wrap.
            const std::uint64_t end = at + length + 12;
            if (end > source_.size() || got < sizeof head) return Walk::Failed;
            const std::uint32_t type = head.type;
            const Chunk chunk{at, length, type};

            if (length == 0) {
                if (type == kIEND) return Walk::Complete;
            } else {
                switch (type) {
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
                        if (!onImageData(chunk, gathered)) return Walk::Failed;
                        break;
                    case kIEND:
                        return Walk::Complete;
                    default:
                        break;  // ancillary and unknown chunks: skipped unread
                }
            }
            at = end;
        }
    }

    struct Chunk {
        std::uint64_t at;
        std::uint32_t length;
        std::uint32_t type;
        std::uint64_t dataAt() const { return at + 8; }
        std::uint64_t crcAt() const { return at + 8 + length; }
    };

    // Without zlib nothing is checked, and a stored CRC of 0 is never checked. Errors of the
    // call bridge propagate; the callers decide which of them count as a mismatch.
    // `stored`: the chunk's CRC field when already read, else it is read here.
    bool crcMatches(const Chunk& chunk, std::span<const std::uint8_t> data, const std::uint8_t* stored = nullptr) {
        if (!bridge_) return true;
        std::uint8_t field[4];
        if (!stored) {
            if (source_.readAt(chunk.crcAt(), field, 4) != 4) return false;
            stored = field;
        }
        const std::uint32_t storedCrc = std::uint32_t(stored[0]) << 24 | std::uint32_t(stored[1]) << 16 |
                                        std::uint32_t(stored[2]) << 8 | stored[3];
        if (storedCrc == 0) return true;
        const std::uint8_t type[4] = {std::uint8_t(chunk.type >> 24), std::uint8_t(chunk.type >> 16),
                                      std::uint8_t(chunk.type >> 8), std::uint8_t(chunk.type)};
        // The type and the data need not lie together (file loads read image data straight
        // into the gathered buffer): crc32 continues from the type's checksum.
        const auto overType = bridge_->CallFunc(zlib_, platform::retLong, "crc32", {0, type, 4});
        const std::uint32_t partial = std::uint32_t(std::get<std::int32_t>(overType));
        const auto overData =
            bridge_->CallFunc(zlib_, platform::retLong, "crc32", {partial, data.data(), data.size()});
        const std::uint32_t computed = std::uint32_t(std::get<std::int32_t>(overData));
        // zlib answering 0 is taken as no answer: the chunk counts as damaged.
        return computed != 0 && computed == storedCrc;
    }

    bool crcMatchesOrBridgeFailed(const Chunk& chunk, std::span<const std::uint8_t> data,
                                  const std::uint8_t* stored = nullptr) {
        try {
            return crcMatches(chunk, data, stored);
        } catch (const platform::CallError&) {
            return false;
        }
    }

    bool onHeader(const Chunk& chunk) {
        const auto data = source_.view(chunk.dataAt(), chunk.length);
        if (!data || !crcMatchesOrBridgeFailed(chunk, *data)) return false;
        const auto header = png::ReadHeader(*data);
        if (!header) return false;
        header_ = *header;
        haveHeader_ = true;
        return true;
    }

    bool onPalette(const Chunk& chunk) {
        if (header_.colourType == png::kGrey || header_.colourType == png::kGreyAlpha) return true;
        const auto data = source_.view(chunk.dataAt(), chunk.length);
        // A bridge error here is the user's to see (the front-end shows it).
        if (!data || !crcMatches(chunk, *data)) return false;
        if (chunk.length % 3 != 0) return false;
        palette_.assign(data->begin(), data->end());
        havePalette_ = true;
        return true;
    }

    void onTransparency(const Chunk& chunk) {
        if (header_.colourType == png::kGreyAlpha || header_.colourType == png::kRgba) return;
        const auto data = source_.view(chunk.dataAt(), chunk.length);
        if (!data || !crcMatchesOrBridgeFailed(chunk, *data)) return;
        transparency_.assign(data->begin(), data->end());
        transparentKey_ = -1;
        const auto& t = transparency_;
        switch (header_.colourType) {
            case png::kGrey:
                if (t.size() >= 2) transparentKey_ = t[1];
                break;
            case png::kRgb:
                if (t.size() >= 6) transparentKey_ = std::int32_t(t[1]) << 16 | std::int32_t(t[3]) << 8 | t[5];
                break;
            case png::kPalette:
                if (transparency_.size() < 256) transparency_.resize(256, 255);
                transparentKey_ = 0;
                break;
        }
    }

    bool onImageData(const Chunk& chunk, Gathered& gathered) {
        // The data and the CRC after them in one read; the CRC's 4 bytes are not kept.
        const std::uint32_t withCrc = chunk.length + 4;
        std::uint8_t* space = gathered.appendSpace(withCrc);
        if (!space || source_.readAt(chunk.dataAt(), space, withCrc) != withCrc) return false;
        if (!crcMatchesOrBridgeFailed(chunk, {space, chunk.length}, space + chunk.length)) return false;
        gathered.commit(chunk.length);
        return true;
    }

    bool inflate(std::span<const std::uint8_t> compressed, std::span<std::uint8_t> out) {
        if (bridge_) {
            // uLongf is 64 bits on this platform: zlib writes the produced length through it.
            unsigned long produced = out.size();
            try {
                const auto result = bridge_->CallFunc(zlib_, platform::retLong, "uncompress",
                                                      {out.data(), &produced, compressed.data(), compressed.size()});
                if (std::get<std::int32_t>(result) == 0) return true;
            } catch (const platform::CallError&) {
            }
            // Whatever zlib wrote before refusing must not show where the own inflater stops early.
            std::memset(out.data(), 0, out.size());
        }
        return png::InflateStream(compressed, out);
    }

    ChunkSource& source_;
    c32bppDIB& host_;
    std::string& errorReport_;
    std::string zlib_;
    std::optional<platform::cCDECL> bridge_;

    png::Header header_;
    bool haveHeader_ = false;
    std::vector<std::uint8_t> palette_;
    bool havePalette_ = false;
    std::vector<std::uint8_t> transparency_;
    std::int32_t transparentKey_ = -1;
};

bool hasSignature(std::span<const std::uint8_t> first8) {
    return first8.size() >= kSignature.size() && std::equal(kSignature.begin(), kSignature.end(), first8.begin());
}

void runEngine(ChunkSource& source, c32bppDIB& host, std::string& errorReport) {
    try {
        Engine(source, host, errorReport).run();
    } catch (const platform::CallError& error) {
        errorReport = error.what();
        host.DestroyDIB();
    } catch (const std::bad_alloc&) {
        host.DestroyDIB();
    }
}

}  // namespace

bool cPNGparser::LoadStream(std::vector<std::uint8_t>& Stream, c32bppDIB& dibClass, std::int64_t streamOffset,
                            std::int64_t streamLength, std::uintptr_t& GlobalToken) {
    errorReport_.clear();
    const std::int64_t size = std::int64_t(Stream.size());
    if (streamOffset < 0 || streamOffset > size || streamLength < 8) return false;
    // The range may claim more than the array holds: the array's end is the data's end.
    const std::int64_t length = std::min(streamLength, size - streamOffset);
    const std::span<const std::uint8_t> data(Stream.data() + streamOffset, std::size_t(length));
    if (!hasSignature(data)) return false;

    platform::cGDIPlus gdiplus;
    bool decoded;
    if (streamOffset == 0 && length == size) {
        decoded = gdiplus.LoadWithGdiplus(std::string(), Stream, dibClass, GlobalToken);
    } else {
        std::vector<std::uint8_t> range(data.begin(), data.end());
        decoded = gdiplus.LoadWithGdiplus(std::string(), range, dibClass, GlobalToken);
    }
    if (decoded && dibClass.Handle() != 0) return true;

    StreamSource source(data);
    runEngine(source, dibClass, errorReport_);
    return true;
}

bool cPNGparser::LoadFile(int FileHandle, const std::string& FileName, c32bppDIB& dibClass,
                          std::uintptr_t& GlobalToken) {
    errorReport_.clear();
    const std::int64_t size = FileSizeOf(FileHandle);
    if (size < kMinimumFileBytes) return false;
    std::array<std::uint8_t, 8> first{};
    if (ReadFileAt(FileHandle, first.data(), first.size(), 0) != first.size() || !hasSignature(first)) return false;

    platform::cGDIPlus gdiplus;
    std::vector<std::uint8_t> noBytes;
    if (gdiplus.LoadWithGdiplus(FileName, noBytes, dibClass, GlobalToken) && dibClass.Handle() != 0) return true;

    FileSource source(FileHandle, std::uint64_t(size));
    runEngine(source, dibClass, errorReport_);
    return true;
}

}  // namespace tessary
