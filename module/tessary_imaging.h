// The C interface of libtessary-imaging.so, the optional imaging library behind cGDIPlus.
// The core loads the module at run time and finds these symbols with dlsym; nothing here
// may change meaning without a new symbol name. Every function answers a status, 0 = done.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(TESSARY_IMAGING_MODULE)
#define TI_API __attribute__((visibility("default")))
#else
#define TI_API
#endif

enum TiStatus {
    TiOk = 0,
    TiGenericError = 1,
    TiInvalidParameter = 2,
    TiOutOfMemory = 3,
    TiFileNotFound = 10,
    TiUnknownImageFormat = 13,
    TiNotStarted = 18,
};

// Pixel format of views over premultiplied BGRA bytes (the container's layout).
#define TI_PIXEL_FORMAT_32BPP_PARGB 925707

// Rotate-flip types used on views: 0 none, 2 both axes, 4 left-right, 6 top-bottom.
enum TiRotateFlip { TiFlipNone = 0, TiFlipBoth = 2, TiFlipX = 4, TiFlipY = 6 };

enum TiInterpolation { TiNearest = 5, TiHighQualityBicubic = 7 };
enum TiEncoder { TiEncoderPng = 1, TiEncoderJpeg = 2 };

typedef struct TiImage TiImage;

// A drawing target: 32-bit premultiplied BGRA rows. Row 0 of the picture is the top row;
// `bottomUp` says the rows lie in memory from the bottom row up (stride stays positive).
typedef struct TiSurface {
    uint8_t* bits;
    int32_t width;
    int32_t height;
    int32_t stride;
    int32_t bottomUp;
} TiSurface;

typedef struct TiDrawParams {
    int32_t dstX, dstY, dstWidth, dstHeight;  // sizes > 0; mirroring is the image's orientation
    int32_t srcX, srcY, srcWidth, srcHeight;  // in the image as its orientation shows it
    int32_t interpolation;                    // TiInterpolation
    int32_t sourceCopy;                       // non-zero: replace the target's pixels instead of blending
    int32_t rotate;                           // non-zero: turn by `angle` degrees (clockwise) about
    float angle;                              //   the destination rectangle's centre
    int32_t hasMatrix;                        // non-zero: colour matrix, row vector (r, g, b, a, 1)
    float matrix[25];                         //   times the matrix, on a 0-to-1 scale
} TiDrawParams;

// Sessions: a token per start-up; the library works while any token is live.
TI_API int TiStartup(uintptr_t* token);
TI_API int TiShutdown(uintptr_t token);

// A view of caller-owned pixels (no copy); `scan0` is the picture's row 0 as the view sees it.
TI_API int TiCreateBitmapFromScan0(int32_t width, int32_t height, int32_t stride, int32_t format, uint8_t* scan0,
                            TiImage** image);
TI_API int TiDisposeImage(TiImage* image);
TI_API int TiImageRotateFlip(TiImage* image, int32_t type);

// Decoding. Files are read whole by the library itself; never follows references to other files.
TI_API int TiLoadImageFromFile(const char* path, TiImage** image);
TI_API int TiLoadImageFromMemory(const uint8_t* data, size_t size, TiImage** image);
TI_API int TiGetImageBounds(TiImage* image, float* x, float* y, float* width, float* height);
// The ICC profile the decoded file carries, owned by the image (valid until it is disposed);
// size 0 when it has none. Newer than the rest: callers treat the symbol as optional.
TI_API int TiGetImageIccProfile(TiImage* image, const uint8_t** data, size_t* size);
// ITU-T H.273 code points of the decoded pixels where the file states them instead of a profile
// (an AVIF/HEIF nclx box, a JPEG XL colour encoding): matrix 0 and full range, as the pixels are
// RGB by then; `present` 0 when it states none. Optional like the profile.
typedef struct TiCicp {
    uint8_t primaries, transfer, matrix, fullRange;
} TiCicp;
TI_API int TiGetImageCicp(TiImage* image, int32_t* present, TiCicp* cicp);

// Moving pictures: an animated WebP or an AVIF image sequence, its frames composed on a canvas
// one after the other (disposal and blending as the file says). Optional like the profile.
typedef struct TiAnimation TiAnimation;
typedef struct TiAnimationInfo {
    int32_t width, height;  // the canvas
    int32_t loopCount;      // times played through; 0: forever
    int32_t frameCount;
} TiAnimationInfo;
// The bytes are copied. TiUnknownImageFormat when they are neither kind or hold a single frame;
// a failure when the container is damaged or the canvas would take more than `maxCanvasBytes`
// (4 bytes a pixel; 0: the largest picture the library takes).
TI_API int TiOpenAnimation(const uint8_t* data, size_t size, uint64_t maxCanvasBytes, TiAnimation** animation,
                           TiAnimationInfo* info);
// Composes the next frame and copies the whole canvas into `target` (the canvas's size) as
// premultiplied BGRA; `delayMs` receives how long the file shows it. After the last frame the
// first comes again. A failure leaves the target's pixels undefined.
TI_API int TiAnimationNextFrame(TiAnimation* animation, const TiSurface* target, int32_t* delayMs);
// Back to the first frame.
TI_API int TiAnimationRewind(TiAnimation* animation);
TI_API int TiCloseAnimation(TiAnimation* animation);

// Composites (source over) the image's source rectangle into the destination rectangle.
TI_API int TiDrawImage(const TiSurface* target, TiImage* image, const TiDrawParams* params);

// Encoding the image as its orientation shows it. Quality applies to JPEG (1...100).
TI_API int TiSaveImageToFile(TiImage* image, const char* path, int32_t encoder, int32_t quality);
TI_API int TiSaveImageToMemory(TiImage* image, int32_t encoder, int32_t quality, uint8_t** data, size_t* size);
TI_API void TiFree(void* data);

// Why the last call on this thread failed; empty when it did not.
TI_API const char* TiLastError(void);

#ifdef __cplusplus
}
#endif
