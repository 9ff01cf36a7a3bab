// Loads a picture and prints its size and the format it was read from.
#include <cstdio>

#include <imaging/c32bppDIB.h>

using namespace tessary;

// Folds the loaders' source types into one word: the three bitmap types print "bitmap", the three
// icon types "icon", and any type not listed "other".
static const char* format_name(std::int32_t type) {
    switch (type) {
    case srcStdBitmap:
    case srcBitmapArgb:
    case srcBitmapPargb: return "bitmap";
    case srcWmf: return "WMF";
    case srcEmf: return "EMF";
    case srcStdIcon:
    case srcAlphaIcon:
    case srcPngIcon: return "icon";
    case srcStdCursor:
    case srcAlphaCursor: return "cursor";
    case srcGif: return "GIF";
    case srcPng: return "PNG";
    case srcTga: return "TGA";
    default: return "other";
    }
}

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s PICTURE\n", argv[0]);
        return 2;
    }
    c32bppDIB picture;
    // Exit status is 2 for wrong arguments and 1 when loading fails, with the loader's reason on
    // stderr.
    if (!picture.LoadPicture_File(argv[1])) {
        std::fprintf(stderr, "%s: %s\n", argv[1], picture.LastLoadError().c_str());
        return 1;
    }
    // " with transparency" is added only when Alpha() is true, e.g. "32 x 16 PNG with
    // transparency".
    std::printf("%d x %d %s%s\n", picture.Width(), picture.Height(), format_name(picture.ImageType()),
                picture.Alpha() ? " with transparency" : "");
    return 0;
}
