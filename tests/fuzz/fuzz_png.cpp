// The PNG decoder on hostile bytes, with zlib and with the own inflater, from a byte array and
// from an open file; and the own inflater against zlib on raw zlib streams.
//
// Inputs starting with the PNG signature go to the decoder: it must answer without crashing,
// reading or writing out of bounds, and leave either no picture or a sound premultiplied one.
// Other inputs are zlib streams (after two bytes giving the output size): where both zlib's
// uncompress and InflateStream accept one, they must produce the same bytes.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "formats/png/png_inflate.h"
#include "formats/png/png_parser.h"
#include "imaging/c32bppDIB.h"
#include "platform/cdecl.h"

namespace {

constexpr std::uint8_t kSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};


void checkContainer(const tessary::c32bppDIB& dib) {
    if (dib.Handle() == 0) {
        if (dib.Width() != 0 || dib.Height() != 0 || dib.BitsPointer() || dib.ImageType() != tessary::srcNothing)
            std::abort();
        return;
    }
    if (dib.Width() <= 0 || dib.Height() <= 0 || dib.ImageType() != tessary::srcPng) std::abort();
    const std::uint8_t* p = dib.BitsPointer();
    const std::size_t n = std::size_t(dib.Width()) * std::size_t(dib.Height());
    for (std::size_t i = 0; i < n; ++i, p += 4)
        if (p[0] > p[3] || p[1] > p[3] || p[2] > p[3]) std::abort();
}

void decodeBoth(std::vector<std::uint8_t>& bytes) {
    std::uintptr_t token = 0;
    {
        tessary::c32bppDIB dib;
        tessary::cPNGparser parser;
        if (!parser.LoadStream(bytes, dib, 0, std::int64_t(bytes.size()), token)) std::abort();
        checkContainer(dib);
    }
    const int fd = memfd_create("fuzz-png", 0);
    if (fd < 0) return;
    if (write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size())) {
        tessary::c32bppDIB dib;
        tessary::cPNGparser parser;
        const bool recognised = parser.LoadFile(fd, "", dib, token);
        // A file shorter than the signature and a header chunk is not taken as a PNG.
        if (recognised != (bytes.size() >= 8 + 25)) std::abort();
        checkContainer(dib);
    }
    close(fd);
}

void compareInflaters(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return;
    const std::size_t capacity = std::size_t(data[0] | data[1] << 8) * 4;
    const std::span<const std::uint8_t> input(data + 2, size - 2);
    std::vector<std::uint8_t> ours(capacity, 0), theirs(capacity, 0);
    std::size_t ourLength = 0;
    const bool oursOk = tessary::png::InflateStream(input, ours, &ourLength);
    if (ourLength > capacity) std::abort();
    // What a successful inflate did not produce stays zero (damaged data may leave anything).
    if (oursOk)
        for (std::size_t i = ourLength; i < capacity; ++i)
            if (ours[i] != 0) std::abort();

    tessary::platform::cCDECL bridge;
    unsigned long theirLength = capacity;
    bool theirsOk = false;
    try {
        const auto r = bridge.CallFunc("libz.so.1", tessary::platform::retLong, "uncompress",
                                       {theirs.data(), &theirLength, input.data(), input.size()});
        theirsOk = std::get<std::int32_t>(r) == 0;
    } catch (const tessary::platform::CallError&) {
        return;
    }
    if (oursOk && theirsOk && (ourLength != theirLength || ours != theirs)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size >= 8 && std::memcmp(data, kSignature, 8) == 0) {
        std::vector<std::uint8_t> bytes(data, data + size);
        unsetenv("TESSARY_ZLIB");
        decodeBoth(bytes);
        setenv("TESSARY_ZLIB", "", 1);
        decodeBoth(bytes);
        return 0;
    }
    compareInflaters(data, size);
    return 0;
}
