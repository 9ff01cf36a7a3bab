// Picks the library that decodes a picture: libpng for PNG, libtiff for TIFF, libjxl for JPEG XL,
// gdk-pixbuf for the rest.
#include "module/decode.h"

#include "module/decode_formats.h"
#include "module/errors.h"
#include "base/checked_size.h"

namespace tessary::module {

bool FitsImageLimit(std::int64_t width, std::int64_t height) {
    using namespace tessary::platform;
    return width > 0 && height > 0 && BufferBytes(RowBytes(width, 32), height).fitsIn(kMaxImageBytes);
}

std::unique_ptr<DecodedImage> OpenImage(std::vector<std::uint8_t> bytes) {
    if (bytes.empty()) {
        NoteUnknownFormat("empty file");
        return nullptr;
    }
    if (IsPng(bytes)) return OpenPng(std::move(bytes));
    if (IsTiff(bytes)) return OpenTiff(std::move(bytes));
    if (IsJxl(bytes)) return OpenJxl(std::move(bytes));
    return OpenPixbuf(std::move(bytes));
}

}  // namespace tessary::module
