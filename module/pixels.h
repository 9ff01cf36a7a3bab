// Premultiplied BGRA rows as the module's routines address them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessary::module {

// Row r lies at row0 + r * stride; a negative stride walks a bottom-up buffer top-down.
struct ConstPixels {
    const std::uint8_t* row0 = nullptr;
    std::ptrdiff_t stride = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    const std::uint8_t* row(std::int32_t r) const { return row0 + r * stride; }
};

struct Pixels {
    std::uint8_t* row0 = nullptr;
    std::ptrdiff_t stride = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::uint8_t* row(std::int32_t r) const { return row0 + r * stride; }
    operator ConstPixels() const { return {row0, stride, width, height}; }
};

}  // namespace tessary::module
