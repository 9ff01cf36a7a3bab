/* An imaging module whose decoder misbehaves on purpose, chosen by the word after the file's
 * first four bytes (which name the format a reason gives):
 * NULLWRITE, STACK (overflow), LOOP (endless), ALLOC (without end), OPEN:<path>, CONNECT;
 * SPIN works 300 ms of CPU time, then decodes as a good file does;
 * SOLID:RRGGBB (hex) decodes as a 100x50 picture of that colour, for checks on a screen;
 * anything else decodes as a 2x1 picture (red, green); TALL as 2x2 with a blue, white bottom row,
 * CICP as 2x1 stating BT.2020 primaries with PQ transfer.
 * Animations: bytes holding FRAMES anywhere play four 2x1 frames (red, green, blue, white; 100,
 * 200, 300, 400 ms) for ever; FRAME<n>:<WORD> misbehaves as WORD says (NULLWRITE, STACK, LOOP,
 * ALLOC, FAIL: the library's own failure) when frame n (a digit) is composed, or on opening
 * when n is O; SLOWFRAMES spends 100 ms of processor time on each frame. */
#define _GNU_SOURCE
#define TESSARY_IMAGING_MODULE
#include "module/tessary_imaging.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

struct TiImage {
    int width, height, cicp;
    int solid;  /* non-zero: every pixel is `colour` (0xRRGGBB) */
    unsigned long colour;
};

static _Thread_local const char* lastError = "";

static int fail(const char* reason) {
    lastError = reason;
    return TiGenericError;
}

static int starts(const uint8_t* data, size_t size, const char* word) {
    size_t n = strlen(word);
    return size >= 4 + n && memcmp(data + 4, word, n) == 0;
}

static int recurse(volatile int depth) {
    volatile char frame[4096];
    frame[depth % 4096] = (char)depth;
    return recurse(depth + 1) + frame[0];
}

TI_API int TiStartup(uintptr_t* token) { *token = 1; return TiOk; }
TI_API int TiShutdown(uintptr_t token) { (void)token; return TiOk; }
TI_API int TiCreateBitmapFromScan0(int32_t w, int32_t h, int32_t s, int32_t f, uint8_t* p, TiImage** image) {
    (void)w; (void)h; (void)s; (void)f; (void)p; *image = NULL;
    return fail("views are not made here");
}
TI_API int TiDisposeImage(TiImage* image) { free(image); return TiOk; }
TI_API int TiImageRotateFlip(TiImage* image, int32_t type) { (void)image; (void)type; return TiOk; }
TI_API int TiLoadImageFromMemory(const uint8_t* data, size_t size, TiImage** image);

/* The file's first 4 KB, as bytes: in process the misbehaviours come from files too. */
TI_API int TiLoadImageFromFile(const char* path, TiImage** image) {
    uint8_t head[4096];
    *image = NULL;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail("cannot open the file");
    ssize_t got = read(fd, head, sizeof(head));
    close(fd);
    if (got < 0) return fail("cannot read the file");
    return TiLoadImageFromMemory(head, (size_t)got, image);
}

TI_API int TiLoadImageFromMemory(const uint8_t* data, size_t size, TiImage** image) {
    *image = NULL;
    lastError = "";
    if (starts(data, size, "NULLWRITE")) {
        *(volatile int*)(uintptr_t)0 = 1;
    } else if (starts(data, size, "STACK")) {
        return recurse(1) ? TiGenericError : TiGenericError;
    } else if (starts(data, size, "LOOP")) {
        for (volatile unsigned i = 0;; ++i) {
        }
    } else if (starts(data, size, "SPIN")) {
        struct timespec start, now;
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &start);
        do clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
        while ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000 < 300);
    } else if (starts(data, size, "ALLOC")) {
        for (;;) {
            char* block = malloc(16u << 20);
            if (!block) return TiOutOfMemory;  /* address space, not memory: nothing is touched */
            block[0] = 1;
        }
    } else if (starts(data, size, "OPEN:")) {
        char path[256] = {0};
        memcpy(path, data + 9, size - 9 < sizeof(path) - 1 ? size - 9 : sizeof(path) - 1);
        int fd = open(path, O_RDONLY);
        if (fd < 0) return fail("could not open the file");
        close(fd);
    } else if (starts(data, size, "CONNECT")) {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        if (s < 0) return fail("could not make a socket");
        close(s);
    }
    TiImage* made = calloc(1, sizeof(TiImage));
    if (!made) return TiOutOfMemory;
    made->width = 2;
    made->height = starts(data, size, "TALL") ? 2 : 1;
    made->cicp = starts(data, size, "CICP");
    if (starts(data, size, "SOLID:") && size >= 16) {
        char hex[7] = {0};
        char* end = NULL;
        memcpy(hex, data + 10, 6);
        made->colour = strtoul(hex, &end, 16);
        if (end != hex + 6) {
            free(made);
            return fail("bad colour");
        }
        made->solid = 1;
        made->width = 100;
        made->height = 50;
    }
    *image = made;
    return TiOk;
}

TI_API int TiGetImageBounds(TiImage* image, float* x, float* y, float* width, float* height) {
    *x = 0; *y = 0; *width = (float)image->width; *height = (float)image->height;
    return TiOk;
}
TI_API int TiGetImageIccProfile(TiImage* image, const uint8_t** data, size_t* size) {
    (void)image; *data = NULL; *size = 0;
    return TiOk;
}

TI_API int TiDrawImage(const TiSurface* target, TiImage* image, const TiDrawParams* params) {
    (void)params;
    if (image->solid) {
        if (target->width != image->width || target->height != image->height) return fail("bad target");
        const uint8_t bgra[4] = {(uint8_t)image->colour, (uint8_t)(image->colour >> 8), (uint8_t)(image->colour >> 16),
                                 255};
        for (int y = 0; y < target->height; ++y)
            for (int x = 0; x < target->width; ++x)
                memcpy(target->bits + (size_t)y * (size_t)target->stride + (size_t)x * 4, bgra, 4);
        return TiOk;
    }
    if (target->width < 2 || target->height < 1 || image->width != 2) return fail("bad target");
    uint8_t* row = target->bits + (target->bottomUp ? (size_t)(target->height - 1) * (size_t)target->stride : 0);
    const uint8_t pixels[8] = {0, 0, 255, 255, 0, 255, 0, 255};  /* BGRA: red, green */
    memcpy(row, pixels, sizeof(pixels));
    if (image->height == 2 && target->height >= 2) {
        const uint8_t bottom[8] = {255, 0, 0, 255, 255, 255, 255, 255};  /* blue, white */
        memcpy(target->bits + (target->bottomUp ? 0 : (size_t)target->stride), bottom, sizeof(bottom));
    }
    return TiOk;
}

TI_API int TiGetImageCicp(TiImage* image, int32_t* present, TiCicp* cicp) {
    *present = image->cicp;
    cicp->primaries = 9;
    cicp->transfer = 16;
    cicp->matrix = 0;
    cicp->fullRange = 1;
    return TiOk;
}

TI_API int TiSaveImageToFile(TiImage* image, const char* path, int32_t encoder, int32_t quality) {
    (void)image; (void)path; (void)encoder; (void)quality;
    return fail("no saving");
}
TI_API int TiSaveImageToMemory(TiImage* image, int32_t encoder, int32_t quality, uint8_t** data, size_t* size) {
    (void)image; (void)encoder; (void)quality; *data = NULL; *size = 0;
    return fail("no saving");
}
TI_API void TiFree(void* data) { free(data); }
TI_API const char* TiLastError(void) { return lastError; }

/* ---- Animations ---- */

struct TiAnimation {
    int next;     /* the frame composed next */
    int badAt;    /* the frame that misbehaves; -1: none */
    int slow;
    char what[16];
};

enum { kFrames = 4 };

/* Does what `what` says; returns a status for those that come back. */
static int misbehave(const char* what) {
    if (strcmp(what, "NULLWRITE") == 0) *(volatile int*)(uintptr_t)0 = 1;
    if (strcmp(what, "STACK") == 0) return recurse(1) ? TiGenericError : TiGenericError;
    if (strcmp(what, "LOOP") == 0)
        for (volatile unsigned i = 0;; ++i) {
        }
    if (strcmp(what, "ALLOC") == 0)
        for (;;) {
            char* block = malloc(16u << 20);
            if (!block) return TiOutOfMemory;
            block[0] = 1;
        }
    return fail("the frame is damaged");
}

TI_API int TiOpenAnimation(const uint8_t* data, size_t size, uint64_t maxCanvasBytes, TiAnimation** animation,
                           TiAnimationInfo* info) {
    *animation = NULL;
    lastError = "";
    const uint8_t* word = memmem(data, size, "FRAME", 5);
    if (!word) return TiUnknownImageFormat;
    const size_t left = size - (size_t)(word - data);
    TiAnimation* made = calloc(1, sizeof(TiAnimation));
    if (!made) return TiOutOfMemory;
    made->badAt = -1;
    made->slow = memmem(data, size, "SLOWFRAMES", 10) != NULL;
    if (left >= 8 && word[6] == ':' && (isdigit(word[5]) || word[5] == 'O')) {
        size_t n = 0;
        while (n + 1 < sizeof(made->what) && 7 + n < left && isupper(word[7 + n])) {
            made->what[n] = (char)word[7 + n];
            ++n;
        }
        if (word[5] == 'O') {
            char what[sizeof(made->what)];
            memcpy(what, made->what, sizeof(what));
            free(made);
            return misbehave(what);
        }
        made->badAt = word[5] - '0';
    } else if (left < 6 || word[5] != 'S') {
        free(made);
        return fail("not an animation of this module");
    }
    if (maxCanvasBytes && maxCanvasBytes < 8) {
        free(made);
        return fail("the canvas is too large");
    }
    info->width = 2;
    info->height = 1;
    info->loopCount = 0;
    info->frameCount = kFrames;
    *animation = made;
    return TiOk;
}

TI_API int TiAnimationNextFrame(TiAnimation* animation, const TiSurface* target, int32_t* delayMs) {
    static const uint8_t colours[kFrames][4] = {{0, 0, 255, 255}, {0, 255, 0, 255}, {255, 0, 0, 255},
                                                {255, 255, 255, 255}};  /* BGRA */
    lastError = "";
    if (animation->next == animation->badAt) return misbehave(animation->what);
    if (target->width != 2 || target->height != 1) return fail("bad target");
    if (animation->slow) {
        const clock_t start = clock();
        while (clock() - start < CLOCKS_PER_SEC / 1000 * 100) {
        }
    }
    memcpy(target->bits, colours[animation->next], 4);
    memcpy(target->bits + 4, colours[animation->next], 4);
    *delayMs = 100 * (animation->next + 1);
    animation->next = (animation->next + 1) % kFrames;
    return TiOk;
}

TI_API int TiAnimationRewind(TiAnimation* animation) {
    animation->next = 0;
    return TiOk;
}

TI_API int TiCloseAnimation(TiAnimation* animation) {
    free(animation);
    return TiOk;
}
