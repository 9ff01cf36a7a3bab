/*
 * Keeps one failure reason per thread: each entry point clears it first, the first reason noted
 * during the call wins, and Reported supplies a status's own words when a failure arrives with
 * none. Failed is that pairing in one step.
 */
#include "module/errors.h"

#include "module/tessary_imaging.h"

namespace tessary::module {
namespace {
thread_local std::string lastError;
thread_local bool unknownFormat = false;
}  // namespace

void ClearError() {
    lastError.clear();
    unknownFormat = false;
}

void NoteUnknownFormat(std::string reason) {
    // Flagged only when no reason came first, so a format complaint that follows some other
    // failure does not mark the bytes as foreign.
    if (lastError.empty()) unknownFormat = true;
    NoteError(std::move(reason));
}

bool UnknownFormat() { return unknownFormat; }

void NoteError(std::string reason) {
    if (lastError.empty()) lastError = std::move(reason);
}

const std::string& LastError() { return lastError; }

int Reported(int status) {
    if (status == TiOk || !lastError.empty()) return status;
    switch (status) {
        case TiInvalidParameter: NoteError("invalid parameter"); break;
        case TiOutOfMemory: NoteError("not enough memory"); break;
        case TiFileNotFound: NoteError("file not found"); break;
        case TiUnknownImageFormat: NoteUnknownFormat("not a picture the library reads"); break;
        case TiNotStarted: NoteError("the library is not started"); break;
        default: NoteError("the picture could not be processed"); break;
    }
    return status;
}

int Failed(int status, std::string reason) {
    NoteError(std::move(reason));
    return Reported(status);
}

}  // namespace tessary::module

// The text is the calling thread's, and changes once that thread's next call clears or notes a
// reason.
extern "C" const char* TiLastError(void) { return tessary::module::LastError().c_str(); }
