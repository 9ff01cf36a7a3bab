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
    if (lastError.empty()) unknownFormat = true;
    NoteError(std::move(reason));
}

bool UnknownFormat() { return unknownFormat; }

void NoteError(std::string reason) {
    if (lastError.empty()) lastError = std::move(reason);
}

const std::string& LastError() { return lastError; }

}  // namespace tessary::module

extern "C" const char* TiLastError(void) { return tessary::module::LastError().c_str(); }
