/*
 * One failure reason per thread: ClearError empties it, NoteError fills it only while empty, and C
 * callers read it.
 */
#include "bridge/errors.h"

#include "bridge/tessary_imaging.h"

namespace tessary::bridge {
namespace {
thread_local std::string lastError;
}

void ClearError() { lastError.clear(); }

void NoteError(std::string reason) {
    if (lastError.empty()) lastError = std::move(reason);
}

const std::string& LastError() { return lastError; }

}  // namespace tessary::bridge

// The pointer is into this thread's string and holds only until that thread next clears or records
// a reason.
extern "C" const char* TiLastError(void) { return tessary::bridge::LastError().c_str(); }
