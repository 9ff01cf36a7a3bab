// Record builders for the metafile tests: WMF (placeable or not) and EMF byte streams made
// record by record, and a white opaque 32-bit surface to play them onto.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/gdi_objects.h"

namespace tessary::test {

inline void PutLE(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(std::uint8_t(value >> (8 * i)));
}

// Appends byte by byte (GCC 12 misreads vector::insert of small vectors as overflowing).
template <class Bytes>
inline void Append(std::vector<std::uint8_t>& out, const Bytes& more) {
    for (auto b : more) out.push_back(std::uint8_t(b));
}

// A WMF: placeable header with the picture rectangle and units per inch unless `placeable` is
// false; records given as their 16-bit parameter words, in file order.
class WmfBuilder {
public:
    WmfBuilder(std::int16_t left, std::int16_t top, std::int16_t right, std::int16_t bottom, std::uint16_t inch = 96,
               bool placeable = true)
        : left_(left), top_(top), right_(right), bottom_(bottom), inch_(inch), placeable_(placeable) {}

    WmfBuilder& objects(std::uint16_t count) {
        objects_ = count;
        return *this;
    }
    WmfBuilder& record(std::uint16_t function, std::initializer_list<int> words) {
        std::vector<std::uint8_t> params;
        for (int w : words) PutLE(params, std::uint16_t(w), 2);
        return raw(function, params);
    }
    // Parameters as bytes (padded to whole words).
    WmfBuilder& raw(std::uint16_t function, std::vector<std::uint8_t> params) {
        if (params.size() % 2) params.push_back(0);
        PutLE(records_, 3 + params.size() / 2, 4);
        PutLE(records_, function, 2);
        records_.insert(records_.end(), params.begin(), params.end());
        return *this;
    }
    // A record whose size field says `sizeWords`, followed by `params` as they are.
    WmfBuilder& lying(std::uint32_t sizeWords, std::uint16_t function, const std::vector<std::uint8_t>& params) {
        PutLE(records_, sizeWords, 4);
        PutLE(records_, function, 2);
        records_.insert(records_.end(), params.begin(), params.end());
        return *this;
    }
    std::vector<std::uint8_t> bytes(bool withEof = true) const {
        std::vector<std::uint8_t> out;
        if (placeable_) {
            PutLE(out, 0x9AC6CDD7, 4);
            PutLE(out, 0, 2);
            for (int v : {left_, top_, right_, bottom_}) PutLE(out, std::uint16_t(v), 2);
            PutLE(out, inch_, 2);
            PutLE(out, 0, 4);
            std::uint16_t sum = 0;
            for (std::size_t i = 0; i < 20; i += 2) sum ^= std::uint16_t(out[i] | out[i + 1] << 8);
            PutLE(out, sum, 2);
        }
        std::vector<std::uint8_t> records = records_;
        if (withEof) PutLE(records, 3, 4), PutLE(records, 0, 2);
        PutLE(out, 1, 2);
        PutLE(out, 9, 2);
        PutLE(out, 0x0300, 2);
        PutLE(out, 9 + records.size() / 2, 4);
        PutLE(out, objects_, 2);
        PutLE(out, 0, 4);
        PutLE(out, 0, 2);
        out.insert(out.end(), records.begin(), records.end());
        return out;
    }

private:
    std::int16_t left_, top_, right_, bottom_;
    std::uint16_t inch_;
    bool placeable_;
    std::uint16_t objects_ = 8;
    std::vector<std::uint8_t> records_;
};

// An EMF: a header with the bounds and frame, a reference device of `device` pixels over
// `millimetres`, then records of 32-bit fields.
class EmfBuilder {
public:
    // The frame in HIMETRIC; the device is 96 per inch unless given.
    EmfBuilder(std::int32_t frameRight, std::int32_t frameBottom, std::int32_t deviceX = 960,
               std::int32_t deviceY = 960, double millimetresX = 254, double millimetresY = 254)
        : frameRight_(frameRight),
          frameBottom_(frameBottom),
          deviceX_(deviceX),
          deviceY_(deviceY),
          mmX_(millimetresX),
          mmY_(millimetresY) {}

    EmfBuilder& handles(std::uint16_t count) {
        handles_ = count;
        return *this;
    }
    EmfBuilder& record(std::uint32_t type, std::initializer_list<std::int64_t> fields) {
        std::vector<std::uint8_t> params;
        for (std::int64_t f : fields) PutLE(params, std::uint32_t(f), 4);
        return raw(type, params);
    }
    EmfBuilder& raw(std::uint32_t type, std::vector<std::uint8_t> params) {
        while (params.size() % 4) params.push_back(0);
        PutLE(records_, type, 4);
        PutLE(records_, 8 + params.size(), 4);
        records_.insert(records_.end(), params.begin(), params.end());
        ++count_;
        return *this;
    }
    EmfBuilder& lying(std::uint32_t type, std::uint32_t size, const std::vector<std::uint8_t>& params) {
        PutLE(records_, type, 4);
        PutLE(records_, size, 4);
        records_.insert(records_.end(), params.begin(), params.end());
        ++count_;
        return *this;
    }
    std::vector<std::uint8_t> bytes(bool withEof = true) const {
        std::vector<std::uint8_t> records = records_;
        if (withEof) {
            for (std::uint32_t v : {14u, 20u, 0u, 16u, 20u}) PutLE(records, v, 4);
        }
        std::vector<std::uint8_t> out;
        PutLE(out, 1, 4);
        PutLE(out, 88, 4);
        // Bounds and frame include their right and bottom edges.
        for (std::int32_t v : {0, 0, deviceX_ - 1, deviceY_ - 1}) PutLE(out, std::uint32_t(v), 4);
        for (std::int32_t v : {0, 0, frameRight_ - 1, frameBottom_ - 1}) PutLE(out, std::uint32_t(v), 4);
        PutLE(out, 0x464D4520, 4);
        PutLE(out, 0x10000, 4);
        PutLE(out, 88 + records.size(), 4);
        PutLE(out, count_ + 2, 4);
        PutLE(out, handles_, 2);
        PutLE(out, 0, 2);
        PutLE(out, 0, 4);
        PutLE(out, 0, 4);
        PutLE(out, 0, 4);
        PutLE(out, std::uint32_t(deviceX_), 4);
        PutLE(out, std::uint32_t(deviceY_), 4);
        PutLE(out, std::uint32_t(mmX_ + 0.5), 4);
        PutLE(out, std::uint32_t(mmY_ + 0.5), 4);
        out.insert(out.end(), records.begin(), records.end());
        return out;
    }

private:
    std::int32_t frameRight_, frameBottom_, deviceX_, deviceY_;
    double mmX_, mmY_;
    std::uint16_t handles_ = 16;
    std::uint32_t count_ = 0;
    std::vector<std::uint8_t> records_;
};

// A 24-bit bottom-up packed DIB (header, rows) of `width` x `height` pixels given top row first
// as 0x00RRGGBB.
inline std::vector<std::uint8_t> Dib24(int width, int height, const std::vector<std::uint32_t>& topFirst) {
    std::vector<std::uint8_t> out;
    PutLE(out, 40, 4);
    PutLE(out, std::uint32_t(width), 4);
    PutLE(out, std::uint32_t(height), 4);
    PutLE(out, 1, 2);
    PutLE(out, 24, 2);
    for (int i = 0; i < 6; ++i) PutLE(out, 0, 4);
    const int rowBytes = (width * 3 + 3) / 4 * 4;
    for (int y = height - 1; y >= 0; --y) {
        for (int x = 0; x < width; ++x) PutLE(out, topFirst[std::size_t(y * width + x)], 3);
        for (int pad = width * 3; pad < rowBytes; ++pad) out.push_back(0);
    }
    return out;
}

// A top-down 32-bit surface filled with one BGRA value (white opaque by default).
inline gdi::detail::Surface MakeSurface(int width, int height, std::uint32_t bgra = 0xFFFFFFFF) {
    gdi::detail::Surface s;
    s.width = width;
    s.height = height;
    s.stride = width * 4;
    s.topDown = true;
    s.buffer = platform::AlignedBuffer(std::size_t(width) * height * 4);
    for (int i = 0; i < width * height; ++i) std::memcpy(s.buffer.data() + 4 * i, &bgra, 4);
    return s;
}

// The pixel at (x, y) as 0xAARRGGBB.
inline std::uint32_t PixelAt(const gdi::detail::Surface& s, int x, int y) {
    std::uint32_t v;
    std::memcpy(&v, s.row(y) + 4 * x, 4);
    return v;
}

}  // namespace tessary::test
