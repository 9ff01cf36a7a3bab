// cPNGparser: reads a PNG from a byte range or straight from an open file into a container.
// The imaging library (through its facade) is asked first; when it cannot decode, the own
// engine walks the chunks, inflates the image data (zlib when present, else or on its refusal
// InflateStream) and reconstructs the pixels. One parser serves one decode.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tessary {

class c32bppDIB;

class cPNGparser {
public:
    // True when the bytes are PNG (8-byte signature), whether or not a picture resulted; the
    // picture shows in dibClass holding a buffer. False leaves dibClass untouched.
    bool LoadStream(std::vector<std::uint8_t>& Stream, c32bppDIB& dibClass, std::int64_t streamOffset,
                    std::int64_t streamLength, std::uintptr_t& GlobalToken);
    // The same from an open file, read a chunk at a time; files of 56 bytes or less are not PNG.
    bool LoadFile(int FileHandle, const std::string& FileName, c32bppDIB& dibClass, std::uintptr_t& GlobalToken);

    // Set when the decode ended with an error worth showing to the user: stream data that end
    // inside a chunk's length field, or an error of the dynamic zlib calls while a palette's
    // checksum was checked.
    const std::string& ErrorReport() const { return errorReport_; }

private:
    std::string errorReport_;
};

}  // namespace tessary
