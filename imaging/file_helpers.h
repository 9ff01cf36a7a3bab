// File and array helpers shared by the loaders and writers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "base/checked_size.h"
#include "platform/gdi.h"
#include "platform/picture.h"
#include "platform/replace_file.h"

namespace tessary {

using platform::ReadFileAt;

// Opens for reading (existing regular files only; hidden and read-only files too) or for
// rewriting (created, or truncated keeping the existing file's permissions; saves do not use
// this form, they go through ReplaceFile so that a failure cannot cost the old content). Answers a file
// descriptor, or -1. The wide-name flag is accepted for callers' sake: names are UTF-8 bytes
// on this platform, so both forms are the same.
int OpenFileHandle(const std::string& FileName, bool forReading, bool wideNames = false);
bool FileExists(const std::string& FileName, bool wideNames = false);
// Deletes a file (read-only ones too) or a symbolic link (not what it points to); false for a
// folder or a name that cannot be removed. Saves never delete: they replace (ReplaceFile).
bool DeleteFileForced(const std::string& FileName, bool wideNames = false);
// Size of an open file, -1 on failure.
std::int64_t FileSizeOf(int fd);
// Replaces `bytes` by up to `count` bytes of the file from offset 0 (fewer when it is shorter).
bool ReadWholeFile(int fd, std::size_t count, std::vector<std::uint8_t>& bytes);
// Writes all bytes; false on any shortfall.
bool WriteAll(int fd, const std::uint8_t* data, std::size_t count);

inline bool IsArrayAllocated(const std::vector<std::uint8_t>& array) { return !array.empty(); }
template <class T>
std::size_t ArrayByteSize(const std::vector<T>& array) { return array.size() * sizeof(T); }

// Row size of a bitmap whose rows are padded to 4 bytes. Bits per pixel is a byte; a negative
// width is no row at all and comes back overflowed.
constexpr platform::CheckedSize AlignedScanBytes(std::int32_t bitsPixel, std::int32_t width) {
    return platform::PaddedRowBytes(width, std::uint64_t(bitsPixel & 0xFF));
}

// Wraps a handle into a picture object that takes ownership of it; null on failure.
platform::Picture PictureFromHandle(gdi::HGDIOBJ handle, int pictureType);

}  // namespace tessary
