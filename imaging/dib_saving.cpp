// Writers: the Windows bitmap file and byte array.
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "imaging/c32bppDIB.h"
#include "imaging/file_helpers.h"
#include "platform/user_interface.h"

namespace tessary {

namespace {

constexpr std::uint32_t kBitmapHeaderBytes = 54;

struct BitmapLayout {
    std::uint16_t bitsPixel;
    std::uint32_t rowBytes;
    std::uint32_t imageBytes;
};

// False when the sizes do not fit the format's 32-bit fields.
bool layoutFor(std::int32_t width, std::int32_t height, bool alpha, BitmapLayout& out) {
    out.bitsPixel = alpha ? 32 : 24;
    const platform::CheckedSize row = AlignedScanBytes(out.bitsPixel, width);
    const auto image = platform::BufferBytes(row, height).value(UINT32_MAX - kBitmapHeaderBytes);
    if (!image) return false;
    out.rowBytes = std::uint32_t(row.raw());
    out.imageBytes = std::uint32_t(*image);
    return true;
}

void putU16(std::uint8_t* p, std::uint16_t v) {
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
}
void putU32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (8 * i));
}

void writeHeader(std::uint8_t* h, std::int32_t width, std::int32_t height, const BitmapLayout& layout) {
    std::memset(h, 0, kBitmapHeaderBytes);
    h[0] = 'B';
    h[1] = 'M';
    putU32(h + 2, kBitmapHeaderBytes + layout.imageBytes);
    putU32(h + 10, kBitmapHeaderBytes);
    putU32(h + 14, 40);
    putU32(h + 18, std::uint32_t(width));
    putU32(h + 22, std::uint32_t(height));
    putU16(h + 26, 1);
    putU16(h + 28, layout.bitsPixel);
    putU32(h + 34, layout.imageBytes);
}

// One bitmap row (bottom row first, like the container) in the file's layout.
void packRow(const std::uint8_t* src, std::int32_t width, const BitmapLayout& layout, std::uint8_t* dst) {
    if (layout.bitsPixel == 32) {
        std::memcpy(dst, src, std::size_t(width) * 4);
        return;
    }
    for (std::int32_t x = 0; x < width; ++x, src += 4, dst += 3) {
        dst[0] = src[0];
        dst[1] = src[1];
        dst[2] = src[2];
    }
    std::memset(dst, 0, layout.rowBytes - std::size_t(width) * 3);
}

}  // namespace

bool c32bppDIB::SaveToStream(std::vector<std::uint8_t>& outStream) {
    if (!handle_) return false;
    BitmapLayout layout;
    if (!layoutFor(width_, height_, alpha_, layout)) return false;
    outStream.assign(kBitmapHeaderBytes + std::size_t(layout.imageBytes), 0);
    writeHeader(outStream.data(), width_, height_, layout);
    for (std::int32_t r = 0; r < height_; ++r)
        packRow(bits_ + std::size_t(r) * std::size_t(scanWidth()), width_, layout,
                outStream.data() + kBitmapHeaderBytes + std::size_t(r) * layout.rowBytes);
    return true;
}

bool c32bppDIB::SaveToFile(const std::string& FileName, bool PromptOverwrite) {
    if (FileName.empty() || !handle_) return false;
    const bool wide = (flags_ & capNtFamily) != 0;
    if (FileExists(FileName, wide) && PromptOverwrite &&
        platform::AskYesNo("Overwrite existing file?", "Overwrite Confirmation") == platform::Answer::No)
        return false;
    BitmapLayout layout;
    if (!layoutFor(width_, height_, alpha_, layout)) return false;
    const int fd = OpenFileHandle(FileName, false, wide);
    if (fd < 0) return false;

    std::uint8_t header[kBitmapHeaderBytes];
    writeHeader(header, width_, height_, layout);
    bool ok = WriteAll(fd, header, sizeof header);
    // Rows go out in batches: few system calls without a second copy of the picture.
    constexpr std::size_t kBatchBytes = 1 << 20;
    const std::size_t rowsPerBatch = std::max<std::size_t>(1, kBatchBytes / layout.rowBytes);
    std::vector<std::uint8_t> batch(rowsPerBatch * layout.rowBytes);
    for (std::int32_t r = 0; ok && r < height_;) {
        const std::int32_t n = std::int32_t(std::min<std::size_t>(rowsPerBatch, std::size_t(height_ - r)));
        for (std::int32_t i = 0; i < n; ++i)
            packRow(bits_ + std::size_t(r + i) * std::size_t(scanWidth()), width_, layout,
                    batch.data() + std::size_t(i) * layout.rowBytes);
        ok = WriteAll(fd, batch.data(), std::size_t(n) * layout.rowBytes);
        r += n;
    }
    if (close(fd) != 0) ok = false;
    return ok;
}

}  // namespace tessary
