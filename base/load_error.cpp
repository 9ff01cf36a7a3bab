/*
 * Keeps one thread-local reason; every Note function writes only while it is empty, so the first
 * reason stands until cleared or taken.
 */
#include "base/load_error.h"

namespace tessary::platform {

namespace {
thread_local std::string noted;
}

void ClearLoadError() { noted.clear(); }

void NoteLoadError(std::string_view reason) {
    if (noted.empty()) noted.assign(reason);
}

void NoteDamaged(std::string_view format, std::string_view detail) {
    if (!noted.empty()) return;
    noted.append("damaged ").append(format).append(": ").append(detail);
}

void NoteUnsupported(std::string_view format, std::string_view detail) {
    if (!noted.empty()) return;
    noted.append("unsupported ").append(format).append(": ").append(detail);
}

const std::string& PeekLoadError() { return noted; }

std::string TakeLoadError() {
    std::string out = std::move(noted);
    // A moved-from string's contents are unspecified, so it is cleared explicitly.
    noted.clear();
    return out;
}

}  // namespace tessary::platform
