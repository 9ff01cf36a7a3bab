// The save front-end: Windows bitmaps written here; PNG through the own encoder or the imaging
// library, JPEG through the library, TGA through the TGA encoder; the PNG property store.
#include <algorithm>
#include <cstring>

#include "formats/png/png_writer.h"
#include "formats/tga/tga_parser.h"
#include "imaging/c32bppDIB.h"
#include "imaging/file_helpers.h"
#include "platform/gdiplus.h"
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

// Hands the file's rows, bottom row first, to `sink` a batch at a time: few system calls for
// the file and no second copy of a large picture in either form.
template <class Sink>
bool forEachRowBatch(const c32bppDIB& dib, const BitmapLayout& layout, Sink&& sink) {
    constexpr std::size_t kBatchBytes = 1 << 20;
    const std::int32_t height = dib.Height();
    const std::int32_t rowsPerBatch =
        std::int32_t(std::clamp<std::size_t>(kBatchBytes / layout.rowBytes, 1, std::size_t(height)));
    c32bppDIB::PixelBytes batch;
    for (std::int32_t written = 0; written < height;) {
        const std::int32_t n = std::min(rowsPerBatch, height - written);
        // The next rows up from the bottom are the picture rectangle (counted from the top)
        // that ends above those already written.
        const bool as32bpp = layout.bitsPixel == 32;
        if (!dib.GetDIBbits(batch, false, true, as32bpp, true, true, 0, height - written - n, 0, n, true)) return false;
        if (!sink(batch.bytes)) return false;
        written += n;
    }
    return true;
}

bool mayReplace(const std::string& FileName, bool PromptOverwrite, bool wide) {
    return !FileExists(FileName, wide) || !PromptOverwrite ||
           platform::AskYesNo("Overwrite existing file?", "Overwrite Confirmation") == platform::Answer::Yes;
}

// The PNG, JPEG and TGA file saves encode into memory and then replace the file, a read-only
// one too: a refused or failed encoding leaves whatever was on disk as it was.
bool replaceWith(const std::string& FileName, const std::vector<std::uint8_t>& bytes) {
    return platform::ReplaceFile(FileName, bytes, platform::ReadOnlyTarget::Replace);
}

}  // namespace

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
    if (!mayReplace(FileName, PromptOverwrite, wide)) return false;
    BitmapLayout layout;
    if (!layoutFor(width_, height_, alpha_, layout)) return false;
    // Rows go out a batch at a time, so the file is never held whole in memory; a read-only
    // file is refused, as a rewrite in place would be.
    return platform::ReplaceFile(FileName, [&](int fd) {
        std::uint8_t header[kBitmapHeaderBytes];
        writeHeader(header, width_, height_, layout);
        return WriteAll(fd, header, sizeof header) &&
               forEachRowBatch(*this, layout, [&](const std::vector<std::uint8_t>& rows) {
                   return WriteAll(fd, rows.data(), rows.size());
               });
    });
}

// The store, when there is one, writes first so that its properties reach the file; the library
// writes none of them and is the fallback. Without a store the library is asked first.
bool c32bppDIB::SavePng(const std::string& FileName, std::vector<std::uint8_t>& outStream) {
    std::unique_ptr<platform::cGDIPlus> temporary;
    if (pngStore_) {
        if (pngStore_->WritePNG(*this, FileName, outStream)) return true;
        return Facade(temporary)->SaveToPNG(FileName, outStream, *this, gdiToken_);
    }
    if (Facade(temporary)->SaveToPNG(FileName, outStream, *this, gdiToken_)) return true;
    return cPNGwriter().WritePNG(*this, FileName, outStream);
}

bool c32bppDIB::SaveToFile_PNG(const std::string& FileName, bool PromptOverwrite) {
    if (FileName.empty() || !handle_) return false;
    if (!mayReplace(FileName, PromptOverwrite, (flags_ & capNtFamily) != 0)) return false;
    std::vector<std::uint8_t> bytes;
    return SavePng({}, bytes) && replaceWith(FileName, bytes);
}

bool c32bppDIB::SaveToStream_PNG(std::vector<std::uint8_t>& outStream) {
    if (!handle_) return false;
    return SavePng({}, outStream);
}

bool c32bppDIB::SaveToFile_JPG(const std::string& FileName, std::int32_t Quality, bool PromptOverwrite) {
    if (FileName.empty() || !handle_) return false;
    if (!mayReplace(FileName, PromptOverwrite, (flags_ & capNtFamily) != 0)) return false;
    std::unique_ptr<platform::cGDIPlus> temporary;
    std::vector<std::uint8_t> bytes;
    return Facade(temporary)->SaveToJPG({}, bytes, *this, Quality, gdiToken_) && replaceWith(FileName, bytes);
}

bool c32bppDIB::SaveToStream_JPG(std::vector<std::uint8_t>& outStream, std::int32_t Quality) {
    if (!handle_) return false;
    std::unique_ptr<platform::cGDIPlus> temporary;
    return Facade(temporary)->SaveToJPG({}, outStream, *this, Quality, gdiToken_);
}

bool c32bppDIB::SaveToFile_TGA(const std::string& FileName, bool Compress, bool ReduceBitDepth,
                               bool AllowPreMultipliedPixels, bool PromptOverwrite) {
    if (FileName.empty() || !handle_) return false;
    if (!mayReplace(FileName, PromptOverwrite, (flags_ & capNtFamily) != 0)) return false;
    std::vector<std::uint8_t> bytes;
    return cTGAparser().SaveAsTGA({}, bytes, this, AllowPreMultipliedPixels, Compress, ReduceBitDepth) &&
           replaceWith(FileName, bytes);
}

bool c32bppDIB::SaveToStream_TGA(std::vector<std::uint8_t>& outStream, bool Compress, bool ReduceBitDepth,
                                 bool AllowPreMultipliedPixels, bool) {
    if (!handle_) return false;
    return cTGAparser().SaveAsTGA({}, outStream, this, AllowPreMultipliedPixels, Compress, ReduceBitDepth);
}

void c32bppDIB::PngStoreDelete::operator()(cPNGwriter* store) const { delete store; }

bool c32bppDIB::PngPropertySet(std::int32_t PropertyID, std::optional<PngValue> PropertyValue,
                               std::string_view Caption_Misc) {
    if (PropertyID == -1) {
        pngStore_.reset();
        return true;
    }
    if (!PropertyValue) return pngStore_ && pngStore_->RemoveProperty(PropertyID, Caption_Misc);
    if (!pngStore_) pngStore_.reset(new cPNGwriter());
    return pngStore_->SetProperty(PropertyID, *PropertyValue, Caption_Misc);
}

PngValue c32bppDIB::PngPropertyGet(std::int32_t PropertyID, std::string_view Caption_Misc) const {
    if (pngStore_) return pngStore_->GetProperty(PropertyID, Caption_Misc);
    if (PropertyID == 4096) return std::int64_t(-1);
    if (PropertyID == 2048) return PngDate{};
    return std::string();
}

}  // namespace tessary
