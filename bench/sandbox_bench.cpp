// Decoding through the imaging library in process against the same decode in a locked-down
// helper: a small WebP (the helper's fixed cost per picture) and 24 MP TIFF, AVIF and HEIF
// pictures (its cost per pixel). The files are made at run time in the temporary folder; the
// AVIF and HEIF encoders take a while, so those are kept there for the next run.
#include <avif/avif.h>
#include <benchmark/benchmark.h>
#include <libheif/heif.h>
#include <tiffio.h>
#include <webp/encode.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "imaging/c32bppDIB.h"
#include "platform/decode_helper.h"

namespace {

// Fills width*height*3 bytes of interleaved RGB: red ramps across, green ramps down and blue runs
// along the diagonal, each with a few units of LCG noise; the fixed seed means every call with the
// same size gives the same bytes, so all files carry the same picture.
std::vector<std::uint8_t> photoLike(int width, int height) {
    std::vector<std::uint8_t> rgb(std::size_t(width) * std::size_t(height) * 3);
    std::uint32_t noise = 12345;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            noise = noise * 1664525u + 1013904223u;
            std::uint8_t* p = &rgb[(std::size_t(y) * std::size_t(width) + std::size_t(x)) * 3];
            p[0] = std::uint8_t((x * 255) / width + (noise >> 29));
            p[1] = std::uint8_t((y * 255) / height + (noise >> 28 & 3));
            p[2] = std::uint8_t(((x + y) * 127) / (width + height) + 60);
        }
    return rgb;
}

// Names sit in the system temporary folder under a fixed prefix, so the same path is found again
// on the next run.
std::string tempFile(const char* name) {
    return (std::filesystem::temp_directory_path() / (std::string("tessary-bench-") + name)).string();
}

// Rewritten on each process start, with no existence check: LZW with 64 rows per strip, one
// scanline at a time.
const std::string& tiffFile() {
    static const std::string path = [] {
        const std::string file = tempFile("24mp.tiff");
        const int w = 6000, h = 4000;
        const std::vector<std::uint8_t> rgb = photoLike(w, h);
        TIFF* tiff = TIFFOpen(file.c_str(), "w");
        TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, w);
        TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, h);
        TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
        TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
        TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
        TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 64);
        for (int y = 0; y < h; ++y)
            TIFFWriteScanline(tiff, const_cast<std::uint8_t*>(&rgb[std::size_t(y) * w * 3]), std::uint32_t(y), 0);
        TIFFClose(tiff);
        return file;
    }();
    return path;
}

// 320x240 at quality 80, small enough that the helper's per-picture cost dominates; the encoder
// allocates out, released with WebPFree whether or not the file opened.
const std::string& webpFile() {
    static const std::string path = [] {
        const std::string file = tempFile("small.webp");
        const int w = 320, h = 240;
        const std::vector<std::uint8_t> rgb = photoLike(w, h);
        std::uint8_t* out = nullptr;
        const std::size_t size = WebPEncodeRGB(rgb.data(), w, h, w * 3, 80, &out);
        if (FILE* f = std::fopen(file.c_str(), "wb")) {
            std::fwrite(out, 1, size, f);
            std::fclose(f);
        }
        WebPFree(out);
        return file;
    }();
    return path;
}

// Written under a .part name and renamed only after a full write and successful close, so a file
// at the final name is complete and the existence checks below can reuse it.
void writeFile(const std::string& file, const std::uint8_t* data, std::size_t size) {
    const std::string part = file + ".part";
    if (FILE* f = std::fopen(part.c_str(), "wb")) {
        const bool written = std::fwrite(data, 1, size, f) == size;
        if (std::fclose(f) == 0 && written) std::filesystem::rename(part, file);
    }
}

const std::string& avifFile() {
    static const std::string path = [] {
        const std::string file = tempFile("24mp.avif");
        // An existing file from an earlier run skips the slow encode.
        if (std::filesystem::exists(file)) return file;
        const int w = 6000, h = 4000;
        std::vector<std::uint8_t> rgb = photoLike(w, h);
        avifImage* image = avifImageCreate(w, h, 8, AVIF_PIXEL_FORMAT_YUV420);
        avifRGBImage pixels;
        avifRGBImageSetDefaults(&pixels, image);
        pixels.format = AVIF_RGB_FORMAT_RGB;
        pixels.pixels = rgb.data();
        pixels.rowBytes = std::uint32_t(w) * 3;
        avifRWData out = AVIF_DATA_EMPTY;
        avifEncoder* encoder = avifEncoderCreate();
        encoder->speed = AVIF_SPEED_FASTEST;
        encoder->maxThreads = 2;
        // The file is written only if both conversion and encoding succeed; otherwise no file
        // appears and decode skips with an error.
        if (avifImageRGBToYUV(image, &pixels) == AVIF_RESULT_OK &&
            avifEncoderWrite(encoder, image, &out) == AVIF_RESULT_OK)
            writeFile(file, out.data, out.size);
        avifRWDataFree(&out);
        avifEncoderDestroy(encoder);
        avifImageDestroy(image);
        return file;
    }();
    return path;
}

const std::string& heifFile() {
    static const std::string path = [] {
        const std::string file = tempFile("24mp.heic");
        if (std::filesystem::exists(file)) return file;
        const int w = 6000, h = 4000;
        const std::vector<std::uint8_t> rgb = photoLike(w, h);
        heif_context* context = heif_context_alloc();
        heif_encoder* encoder = nullptr;
        heif_image* image = nullptr;
        // Each step runs only if the previous one succeeded; the releases below free whatever was
        // allocated.
        if (heif_context_get_encoder_for_format(context, heif_compression_HEVC, &encoder).code == heif_error_Ok &&
            heif_image_create(w, h, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &image).code == heif_error_Ok &&
            heif_image_add_plane(image, heif_channel_interleaved, w, h, 8).code == heif_error_Ok) {
            int stride = 0;
            std::uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
            // Copied row by row because the plane's stride may exceed w*3.
            for (int y = 0; y < h; ++y)
                std::copy_n(&rgb[std::size_t(y) * std::size_t(w) * 3], std::size_t(w) * 3,
                            plane + std::size_t(y) * std::size_t(stride));
            heif_encoder_set_lossy_quality(encoder, 80);
            heif_encoder_set_parameter(encoder, "preset", "ultrafast");
            if (heif_context_encode_image(context, image, encoder, nullptr, nullptr).code == heif_error_Ok) {
                const std::string part = file + ".part";
                if (heif_context_write_to_file(context, part.c_str()).code == heif_error_Ok)
                    std::filesystem::rename(part, file);
            }
        }
        if (image) heif_image_release(image);
        if (encoder) heif_encoder_release(encoder);
        heif_context_free(context);
        return file;
    }();
    return path;
}

void decode(benchmark::State& state, const std::string& file) {
    ::setenv("TESSARY_IMAGING", TESSARY_IMAGING_FILE, 1);
    ::setenv("TESSARY_SANDBOX", state.range(0) ? "on" : "off", 1);
    // A function-local static, so the spawner starts once per process, after the first run has set
    // the environment.
    static const bool spawner = tessary::platform::StartDecodeSpawner();
    (void)spawner;
    tessary::c32bppDIB dib;
    // The first load sits outside the timed loop, so that startup cost is not counted; a failure
    // skips the whole run.
    if (!dib.LoadPicture_File(file)) {  // also starts this thread's helper, as a viewer has
        state.SkipWithError("cannot decode");
        return;
    }
    for (auto _ : state) {
        // DestroyDIB first, so each timed load starts from an empty container as the first one
        // did.
        dib.DestroyDIB();
        if (!dib.LoadPicture_File(file)) state.SkipWithError("cannot decode");
        benchmark::DoNotOptimize(dib.BitsPointer());
    }
}

void BM_Sandbox_Tiff24MP(benchmark::State& state) { decode(state, tiffFile()); }
void BM_Sandbox_WebPSmall(benchmark::State& state) { decode(state, webpFile()); }
void BM_Sandbox_Avif24MP(benchmark::State& state) { decode(state, avifFile()); }
void BM_Sandbox_Heif24MP(benchmark::State& state) { decode(state, heifFile()); }

}  // namespace

// The helper argument is 0 for in-process decoding and 1 for the sandboxed helper, set through the
// environment in decode.
BENCHMARK(BM_Sandbox_Tiff24MP)->ArgName("helper")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sandbox_Avif24MP)->ArgName("helper")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sandbox_Heif24MP)->ArgName("helper")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sandbox_WebPSmall)->ArgName("helper")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
