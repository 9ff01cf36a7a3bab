// The exported entry points of libtessary-imaging.so.
#include <atomic>

#include "bridge/errors.h"
#include "bridge/tessary_imaging.h"

namespace {
// Shared by every caller of TiStartup; the first token handed out is 1, and fetch_add gives
// concurrent callers distinct values.
std::atomic<std::uintptr_t> nextToken{1};
}

extern "C" {

// A null out-pointer is refused before the counter moves, so no token is used up on it.
int TiStartup(uintptr_t* token) {
    if (!token) return TiInvalidParameter;
    *token = nextToken.fetch_add(1);
    return TiOk;
}

// Accepts any value, issued or not, and keeps no state to release.
int TiShutdown(uintptr_t) { return TiOk; }

int TiCreateBitmapFromScan0(int32_t, int32_t, int32_t, int32_t, uint8_t*, TiImage**) { return TiGenericError; }
int TiDisposeImage(TiImage*) { return TiGenericError; }
int TiImageRotateFlip(TiImage*, int32_t) { return TiGenericError; }
int TiLoadImageFromFile(const char*, TiImage**) { return TiGenericError; }
int TiLoadImageFromMemory(const uint8_t*, size_t, TiImage**) { return TiGenericError; }
int TiGetImageBounds(TiImage*, float*, float*, float*, float*) { return TiGenericError; }
int TiDrawImage(const TiSurface*, TiImage*, const TiDrawParams*) { return TiGenericError; }
int TiSaveImageToFile(TiImage*, const char*, int32_t, int32_t) { return TiGenericError; }
int TiSaveImageToMemory(TiImage*, int32_t, int32_t, uint8_t**, size_t*) { return TiGenericError; }
void TiFree(void*) {}

}  // extern "C"
