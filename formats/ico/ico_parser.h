// cICOparser: Windows icon (.ico) and cursor (.cur) files into the container. Parses and checks
// the directory, picks the entry that best fits the size and depth asked for, and decodes that
// one entry: PNG entries through cPNGparser, bitmap entries through the drawing-surface layer's
// device-independent rows plus the entry's alpha channel or transparency mask. Without a
// container only the directory is read, so that its entries can be listed.
//
// There are no icon or cursor handles on this platform, so nothing converts them: handle and
// picture loaders meet only bitmaps and metafiles.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/byte_reader.h"

namespace tessary {

class c32bppDIB;

class cICOparser {
public:
    // True when the bytes hold a valid icon directory, whether or not the chosen entry then
    // decodes (a decoded picture shows in cHost holding a buffer). The file is streamLength bytes
    // of inStream from streamOffset; a streamLength of 0 means the rest of the array and is
    // written back. desiredWidth/Height below 1 mean 32. With cHost null only the directory is
    // parsed. The array is never written to (it is non-const for the PNG decoder's sake).
    bool LoadStream(std::vector<std::uint8_t>& inStream, std::int32_t desiredWidth, std::int32_t desiredHeight,
                    c32bppDIB* cHost, std::int64_t& streamOffset, std::int64_t& streamLength,
                    std::int32_t icoBitDepth, std::uintptr_t& GlobalToken);

    // Valid after a successful LoadStream; Index runs from 1 to IconCount. Out of range: 0 / false.
    std::int32_t IconCount() const { return std::int32_t(entries_.size()); }
    std::int32_t Width(std::int32_t Index) const;
    std::int32_t Height(std::int32_t Index) const;
    std::int32_t bitDepth(std::int32_t Index) const;
    bool IsIconPNG(std::int32_t Index) const;
    // Palette entries the bitmap entry's data make room for (bit counts up to 8, else 0).
    std::int32_t ColorCount(std::int32_t Index) const;
    // Offset of the entry's colour bits within the icon file (for a PNG entry: of its data).
    std::int64_t ColorByteOffset(std::int32_t Index) const;

    // The entry (1-based) that best fits the wanted size and depth; 0 when there are no entries.
    std::int32_t SelectIconEntry(std::int32_t desiredWidth, std::int32_t desiredHeight,
                                 std::int32_t desiredBitDepth) const;

private:
    struct FileHeader {
        platform::LE16 reserved;
        platform::LE16 type;  // 1 icon, 2 cursor
        platform::LE16 count;
    };
    static_assert(sizeof(FileHeader) == 6);

    struct DirectoryEntry {
        std::uint8_t width;  // 0 means 256
        std::uint8_t height;
        std::uint8_t colourCount;
        std::uint8_t reserved;
        platform::LE16 planes;    // a cursor's hot-spot x
        platform::LE16 bitCount;  // a cursor's hot-spot y
        platform::LE32 dataSize;
        platform::LE32 dataOffset;
    };
    static_assert(sizeof(DirectoryEntry) == 16);

    // A directory entry after normalisation: PNG entries take their size from the PNG header,
    // every entry the bit count that decoding uses; hot spots are dropped.
    struct Entry {
        std::int32_t width = 0;  // 1 to 256
        std::int32_t height = 0;
        std::int32_t bitCount = 0;
        bool png = false;
        std::uint32_t dataSize = 0;
        std::uint32_t dataOffset = 0;
        std::uint8_t headerSizeByte = 0;   // first byte of a bitmap entry's header
        std::uint32_t headerSize = 0;      // its 4-byte size field (0 when the data are too short)
    };

    bool ReadEntry(std::span<const std::uint8_t> file, const DirectoryEntry& stored, std::int32_t index,
                   Entry& entry) const;
    // False (with a reason noted and no picture left in cHost) when the entry cannot be decoded.
    bool DecodeBitmapEntry(std::span<const std::uint8_t> file, std::int32_t index, c32bppDIB& cHost) const;
    const Entry* At(std::int32_t Index) const;

    bool cursor_ = false;
    std::vector<Entry> entries_;
};

}  // namespace tessary
