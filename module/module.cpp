// The exported entry points of libtessary-imaging.so.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <vector>

#include "module/draw.h"
#include "module/encoded.h"
#include "module/errors.h"
#include "module/image.h"
#include "module/save.h"
#include "module/tessary_imaging.h"
#include "base/checked_size.h"
#include "base/file_io.h"
#include "platform/replace_file.h"

namespace {

using namespace tessary::module;

// Sessions only count: the library needs no global start-up, but a shut-down token is dead.
std::mutex sessionsLock;
// Live tokens; a token already shut down is no longer here, so shutting it down twice fails.
std::set<std::uintptr_t> sessions;
// Starts at 1, so the first token handed out is not zero.
std::uintptr_t nextToken = 1;

// Wraps a decoded picture in a new handle without producing pixels yet. A failed decode counts as
// an unknown format only when that was the first reason noted; otherwise it is a generic error
// keeping the earlier reason.
int loaded(std::unique_ptr<DecodedImage> decoded, TiImage** image) {
    if (!decoded) return UnknownFormat() ? TiUnknownImageFormat : TiGenericError;
    auto* result = new (std::nothrow) TiImage;
    if (!result) return Failed(TiOutOfMemory, "not enough memory for the picture");
    result->width = decoded->width();
    result->height = decoded->height();
    result->source = DecodedPicture{std::move(decoded), nullptr};
    *image = result;
    return TiOk;
}

// The whole file, refused when it is bigger than any picture the library would accept.
int readFile(const char* path, std::vector<std::uint8_t>& bytes) {
    // O_CLOEXEC keeps the descriptor out of programs other threads may start.
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        NoteError(std::string("cannot open: ") + std::strerror(errno));
        return TiFileNotFound;
    }
    struct stat info {};
    int status = TiOk;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        NoteError("not a regular file");
        status = TiFileNotFound;
    } else if (std::uint64_t(info.st_size) > tessary::platform::kMaxImageBytes) {
        NoteError("file too big");
        status = TiOutOfMemory;
    } else {
        try {
            bytes.resize(std::size_t(info.st_size));
            // Trimmed to the count ReadFromFile answers, so the vector holds only bytes actually
            // read.
            bytes.resize(tessary::platform::ReadFromFile(fd, bytes.data(), bytes.size()));
        } catch (const std::bad_alloc&) {
            // No reason noted here; the caller's Reported adds the out-of-memory words.
            status = TiOutOfMemory;
        }
    }
    ::close(fd);
    return status;
}

}  // namespace

extern "C" {

int TiStartup(uintptr_t* token) {
    ClearError();
    if (!token) return Failed(TiInvalidParameter, "invalid parameter: no token");
    // Handing out and recording under one lock gives concurrent start-ups distinct tokens.
    std::lock_guard lock(sessionsLock);
    *token = nextToken++;
    sessions.insert(*token);
    return TiOk;
}

int TiShutdown(uintptr_t token) {
    ClearError();
    std::lock_guard lock(sessionsLock);
    return sessions.erase(token) ? TiOk : Failed(TiInvalidParameter, "invalid parameter: not a live token");
}

int TiCreateBitmapFromScan0(int32_t width, int32_t height, int32_t stride, int32_t format, uint8_t* scan0,
                            TiImage** image) {
    ClearError();
    // A negative stride is compared as zero against the bytes a row of 32-bit pixels needs.
    if (!image || !scan0 || width <= 0 || height <= 0 || format != TI_PIXEL_FORMAT_32BPP_PARGB ||
        !tessary::platform::RowBytes(width, 32).fitsIn(std::uint64_t(stride < 0 ? 0 : stride)))
        return Failed(TiInvalidParameter, "invalid parameter: not a view of 32-bit premultiplied pixels");
    auto* result = new (std::nothrow) TiImage;
    if (!result) return Failed(TiOutOfMemory, "not enough memory for the view");
    // Only the pointer is kept: the pixels stay the caller's and must outlive the handle.
    result->source = CallerPixels{scan0, stride};
    result->width = width;
    result->height = height;
    *image = result;
    return TiOk;
}

int TiDisposeImage(TiImage* image) {
    ClearError();
    // Deleting null does nothing, so a null handle also answers TiOk.
    delete image;
    return TiOk;
}

int TiImageRotateFlip(TiImage* image, int32_t type) {
    ClearError();
    if (!image) return Failed(TiInvalidParameter, "invalid parameter: no image");
    // Only the flags change, each request toggling them: flipping X twice restores the original.
    // Pixels are mirrored later by whatever reads the image.
    switch (type) {
        case TiFlipNone: break;
        case TiFlipBoth: image->flipX = !image->flipX, image->flipY = !image->flipY; break;
        case TiFlipX: image->flipX = !image->flipX; break;
        case TiFlipY: image->flipY = !image->flipY; break;
        default: return Failed(TiInvalidParameter, "invalid parameter: rotate-flip type " + std::to_string(type));
    }
    return TiOk;
}

int TiLoadImageFromFile(const char* path, TiImage** image) {
    ClearError();
    if (!path || !image) return Failed(TiInvalidParameter, "invalid parameter: no path or no place for the image");
    std::vector<std::uint8_t> bytes;
    // readFile notes its own reasons; Reported only fills in words where it noted none.
    if (const int status = readFile(path, bytes); status != TiOk) return Reported(status);
    return Reported(loaded(OpenImage(std::move(bytes)), image));
}

int TiLoadImageFromMemory(const uint8_t* data, size_t size, TiImage** image) {
    ClearError();
    // Null data is accepted with size zero and decodes from an empty vector.
    if (!image || (!data && size))
        return Failed(TiInvalidParameter, "invalid parameter: no data or no place for the image");
    try {
        // The bytes are copied because the decoder takes a vector it owns; that copy can throw
        // bad_alloc.
        return Reported(loaded(OpenImage(std::vector<std::uint8_t>(data, data + size)), image));
    } catch (const std::bad_alloc&) {
        return Failed(TiOutOfMemory, "not enough memory to read the picture");
    }
}

int TiGetImageBounds(TiImage* image, float* x, float* y, float* width, float* height) {
    ClearError();
    if (!image || !x || !y || !width || !height)
        return Failed(TiInvalidParameter, "invalid parameter: no image or no place for the bounds");
    *x = 0.0f;
    *y = 0.0f;
    *width = float(image->width);
    *height = float(image->height);
    return TiOk;
}

int TiGetImageIccProfile(TiImage* image, const uint8_t** data, size_t* size) {
    ClearError();
    if (!image || !data || !size)
        return Failed(TiInvalidParameter, "invalid parameter: no image or no place for the profile");
    *data = nullptr;
    *size = 0;
    // Only decoded pictures carry a profile; a caller's pixel view answers TiOk with null and
    // zero.
    if (const auto* picture = std::get_if<DecodedPicture>(&image->source); picture && picture->decoded) {
        const auto& icc = picture->decoded->iccProfile();
        if (!icc.empty()) *data = icc.data(), *size = icc.size();
    }
    return TiOk;
}

int TiGetImageCicp(TiImage* image, int32_t* present, TiCicp* cicp) {
    ClearError();
    if (!image || !present || !cicp)
        return Failed(TiInvalidParameter, "invalid parameter: no image or no place for the code points");
    *present = 0;
    *cicp = TiCicp{};
    if (const auto* picture = std::get_if<DecodedPicture>(&image->source); picture && picture->decoded) {
        if (const auto codes = picture->decoded->cicp()) {
            *present = 1;
            *cicp = TiCicp{codes->primaries, codes->transfer, codes->matrix, std::uint8_t(codes->fullRange ? 1 : 0)};
        }
    }
    return TiOk;
}

int TiDrawImage(const TiSurface* target, TiImage* image, const TiDrawParams* params) {
    ClearError();
    if (!target || !image || !params)
        return Failed(TiInvalidParameter, "invalid parameter: no target, image or parameters");
    try {
        // DrawImage's own failures pass through Reported; an allocation failure inside it surfaces
        // as the exception caught below.
        return Reported(DrawImage(*target, *image, *params));
    } catch (const std::bad_alloc&) {
        return Failed(TiOutOfMemory, "not enough memory to draw");
    }
}

int TiSaveImageToMemory(TiImage* image, int32_t encoder, int32_t quality, uint8_t** data, size_t* size) {
    ClearError();
    if (!image || !data || !size)
        return Failed(TiInvalidParameter, "invalid parameter: no image or no place for the bytes");
    Encoded bytes;
    // A failed encode answers a generic error, keeping whatever reason EncodeImage noted first.
    if (!EncodeImage(*image, encoder, quality, bytes)) return Reported(TiGenericError);
    *size = bytes.size();
    *data = bytes.release();
    return TiOk;
}

int TiSaveImageToFile(TiImage* image, const char* path, int32_t encoder, int32_t quality) {
    ClearError();
    if (!image || !path) return Failed(TiInvalidParameter, "invalid parameter: no image or no path");
    Encoded bytes;
    if (!EncodeImage(*image, encoder, quality, bytes)) return Reported(TiGenericError);
    // Replaced only once the new file is complete: a failure leaves what was there.
    std::string reason;
    if (!tessary::platform::ReplaceFile(path, std::span<const std::uint8_t>(bytes.data(), bytes.size()),
                                        tessary::platform::ReadOnlyTarget::Refuse, &reason)) {
        NoteError("cannot write the file: " + reason);
        // Returned directly, as the reason was just noted.
        return TiGenericError;
    }
    return TiOk;
}

// Uses free to match the malloc and realloc that produced bytes from TiSaveImageToMemory.
void TiFree(void* data) { std::free(data); }

}  // extern "C"
