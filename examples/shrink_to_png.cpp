// Loads a picture, shrinks it in high quality to fit a square of the given size (keeping its
// proportions, never enlarging) and saves it as PNG.
#include <cstdio>
#include <cstdlib>

#include <imaging/c32bppDIB.h>

using tessary::c32bppDIB;

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s PICTURE SIZE OUTPUT.png\n", argv[0]);
        return 2;
    }
    const long box = std::strtol(argv[2], nullptr, 10);
    if (box < 1 || box > 65535) {
        std::fprintf(stderr, "size must be 1 to 65535\n");
        return 2;
    }
    c32bppDIB picture;
    if (!picture.LoadPicture_File(argv[1])) {
        std::fprintf(stderr, "%s: %s\n", argv[1], picture.LastLoadError().c_str());
        return 1;
    }
    std::int32_t width = 0, height = 0;
    picture.ScaleImage(static_cast<std::int32_t>(box), static_cast<std::int32_t>(box), width, height, 1);
    picture.HighQualityInterpolation(true);
    if (!picture.Resize(width, height) || !picture.SaveToFile_PNG(argv[3], false)) {
        std::fprintf(stderr, "could not shrink or save %s\n", argv[3]);
        return 1;
    }
    std::printf("%d x %d\n", picture.Width(), picture.Height());
    return 0;
}
