// Why the decode in progress on this thread failed, in words a user can act on: the notebook of
// deep decoding code. The layer that finds a fault knows it best and the layers above only
// restate it, so the first reason noted stands. Per thread, so that loads on worker threads keep
// theirs. Reasons leave a decoder only in its DecodeResult: its entry point opens a
// LoadErrorScope and hands what was noted inside over to the result.
#pragma once

#include <string>
#include <string_view>

namespace tessary::platform {

// Starts a load: forgets any earlier reason.
void ClearLoadError();
// Notes a reason unless one is already noted.
void NoteLoadError(std::string_view reason);
// "damaged PNG: CRC mismatch in IDAT": the data claim a format and break its rules.
void NoteDamaged(std::string_view format, std::string_view detail);
// "unsupported BMP: 64 bits per pixel": valid, but a form this program does not read.
void NoteUnsupported(std::string_view format, std::string_view detail);
// The reason noted so far (empty: none).
const std::string& PeekLoadError();
// The reason noted, and forgets it.
std::string TakeLoadError();

// Notes made inside start from nothing and are taken with Take(); the note outside is as it was
// when the scope closes.
class LoadErrorScope {
public:
    LoadErrorScope() : outer_(TakeLoadError()) {}
    ~LoadErrorScope() {
        ClearLoadError();
        NoteLoadError(outer_);
    }
    LoadErrorScope(const LoadErrorScope&) = delete;
    LoadErrorScope& operator=(const LoadErrorScope&) = delete;

    std::string Take() { return TakeLoadError(); }

private:
    std::string outer_;
};

}  // namespace tessary::platform
