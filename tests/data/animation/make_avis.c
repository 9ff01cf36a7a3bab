// Writes moving.avif: a lossless AVIF image sequence of 16 x 8 pixels, three whole frames.
//   frame 0, 100 ms: red;  frame 1, 200 ms: green;  frame 2, 50 ms: blue
// Build and run: cc make_avis.c $(pkg-config --cflags --libs libavif) -o make_avis && ./make_avis
#include <avif/avif.h>
#include <stdio.h>
#include <string.h>

int main(void) {
    static const uint8_t colours[3][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
    static const uint64_t durations[3] = {100, 200, 50};
    avifEncoder* encoder = avifEncoderCreate();
    encoder->timescale = 1000;
    encoder->minQuantizer = encoder->maxQuantizer = AVIF_QUANTIZER_LOSSLESS;
    encoder->speed = AVIF_SPEED_FASTEST;
    for (int i = 0; i < 3; ++i) {
        avifImage* image = avifImageCreate(16, 8, 8, AVIF_PIXEL_FORMAT_YUV444);
        image->matrixCoefficients = AVIF_MATRIX_COEFFICIENTS_IDENTITY;  // lossless RGB
        avifRGBImage rgb;
        avifRGBImageSetDefaults(&rgb, image);
        rgb.format = AVIF_RGB_FORMAT_RGB;
        avifRGBImageAllocatePixels(&rgb);
        for (uint32_t p = 0; p < 16 * 8; ++p) memcpy(rgb.pixels + p * 3, colours[i], 3);
        if (avifImageRGBToYUV(image, &rgb) != AVIF_RESULT_OK ||
            avifEncoderAddImage(encoder, image, durations[i], AVIF_ADD_IMAGE_FLAG_NONE) != AVIF_RESULT_OK) {
            fprintf(stderr, "frame %d not encoded\n", i);
            return 1;
        }
        avifRGBImageFreePixels(&rgb);
        avifImageDestroy(image);
    }
    avifRWData out = AVIF_DATA_EMPTY;
    if (avifEncoderFinish(encoder, &out) != AVIF_RESULT_OK) return 1;
    FILE* f = fopen("moving.avif", "wb");
    fwrite(out.data, 1, out.size, f);
    fclose(f);
    avifRWDataFree(&out);
    avifEncoderDestroy(encoder);
    return 0;
}
