/*
 * Turns a picture's source-format code into the caption the viewer shows for it. The alpha flag
 * matters only for GIF and TGA, which get a "Transparent" caption when it is set.
 */
#include "imaging/format_caption.h"

#include "imaging/c32bppDIB.h"

namespace tessary {

std::string FormatCaption(std::int32_t imageType, bool alpha) {
    // srcNothing and srcBlank share the not-loaded caption; any code outside the listed cases
    // gives "..." rather than failing.
    switch (imageType) {
        case srcNothing:
        case srcBlank: return "Image was not loaded";
        case srcStdBitmap: return "Format: Standard Bitmap or JPG";
        case srcWmf: return "Format: Standard Windows Metafile";
        case srcStdIcon: return "Format: Standard Icon";
        case srcEmf: return "Format: Extended Windows Metafile";
        case srcStdCursor: return "Format: Standard Cursor";
        case srcBitmapArgb: return "Format: 32bpp Bitmap with ARGB";
        case srcBitmapPargb: return "Format: 32bpp Bitmap with pARGB";
        case srcAlphaIcon: return "Format: Alpha Icon";
        case srcGif: return alpha ? "Format: Transparent GIF" : "Format: GIF";
        case srcPng: return "Format: PNG";
        case srcPngIcon: return "Format: PNG in Vista Icon";
        case srcAlphaCursor: return "Format: Alpha Cursor";
        case srcTga: return alpha ? "Format: Transparent TGA" : "Format: TGA (Targa)";
        default: return "...";
    }
}

}  // namespace tessary
