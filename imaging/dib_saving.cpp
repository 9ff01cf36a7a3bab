// Writers: the Windows bitmap file and byte array.
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "imaging/c32bppDIB.h"
#include "imaging/file_helpers.h"
#include "platform/user_interface.h"

namespace tessary {

namespace {

// A 14-byte file header followed by the 40-byte info header; the pixels start right after them.
constexpr std::uint32_t kBitmapHeaderBytes = 54;

// Holds the bits per pixel, the bytes of one row and the bytes of all rows.
struct BitmapLayout {
    std::uint16_t bitsPixel;
    std::uint32_t rowBytes;
    std::uint32_t imageBytes;
};

// False when the sizes do not fit the format's 32-bit fields.
bool layoutFor(std::int32_t width, std::int32_t height, bool alpha, BitmapLayout& out) {
    // 32 bits per pixel with alpha, 24 without.
    out.bitsPixel = alpha ? 32 : 24;
    const platform::CheckedSize row = AlignedScanBytes(out.bitsPixel, width);
    // The cap leaves room for the header, so header plus image still fits the 32-bit file-size
    // field; a larger image makes layoutFor fail.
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

// These are the standard header offsets: file size at 2, pixel offset at 10, info header size at
// 14, width and height at 18 and 22, planes at 26, bit count at 28 and image size at 34. The
// memset leaves compression, resolution and palette fields at 0, meaning uncompressed. The
// positive height marks rows stored bottom first.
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

// Hands the file's rows, bottom row first, to `sink` a batch at a time: few system calls for
// the file and no second copy of a large picture in either form.
template <class Sink>
bool forEachRowBatch(const c32bppDIB& dib, const BitmapLayout& layout, Sink&& sink) {
    constexpr std::size_t kBatchBytes = 1 << 20;
    const std::int32_t height = dib.Height();
    // About a megabyte per batch, at least one row and at most the whole picture: rows of 4000
    // bytes give 262 rows per batch.
    const std::int32_t rowsPerBatch =
        std::int32_t(std::clamp<std::size_t>(kBatchBytes / layout.rowBytes, 1, std::size_t(height)));
    c32bppDIB::PixelBytes batch;
    for (std::int32_t written = 0; written < height;) {
        const std::int32_t n = std::min(rowsPerBatch, height - written);
        // The next rows up from the bottom are the picture rectangle (counted from the top)
        // that ends above those already written.
        const bool as32bpp = layout.bitsPixel == 32;
        // With height 1000 and 262 rows per batch, the first call takes rows 738 to 999, which are
        // the bottom ones.
        if (!dib.GetDIBbits(batch, false, true, as32bpp, true, true, 0, height - written - n, 0, n, true)) return false;
        if (!sink(batch.bytes)) return false;
        written += n;
    }
    return true;
}

}  // namespace

// The whole file is built in memory: the header first, then each batch copied right after the
// previous one.
bool c32bppDIB::SaveToStream(std::vector<std::uint8_t>& outStream) {
    if (!handle_) return false;
    BitmapLayout layout;
    if (!layoutFor(width_, height_, alpha_, layout)) return false;
    outStream.assign(kBitmapHeaderBytes + std::size_t(layout.imageBytes), 0);
    writeHeader(outStream.data(), width_, height_, layout);
    std::size_t at = kBitmapHeaderBytes;
    return forEachRowBatch(*this, layout, [&](const std::vector<std::uint8_t>& rows) {
        std::memcpy(outStream.data() + at, rows.data(), rows.size());
        at += rows.size();
        return true;
    });
}

bool c32bppDIB::SaveToFile(const std::string& FileName, bool PromptOverwrite) {
    if (FileName.empty() || !handle_) return false;
    const bool wide = (flags_ & capNtFamily) != 0;
    // The user is asked only when the file exists and PromptOverwrite is set, and answering No
    // cancels the save.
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
    ok = ok && forEachRowBatch(*this, layout, [&](const std::vector<std::uint8_t>& rows) {
        return WriteAll(fd, rows.data(), rows.size());
    });
    // An error reported by close also fails the save.
    if (close(fd) != 0) ok = false;
    return ok;
}

}  // namespace tessary
