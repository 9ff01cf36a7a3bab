// Why the load in progress on this thread failed, in words a user can act on. The layer that
// finds a fault knows it best and the layers above only restate it, so the first reason noted
// stands until the next load starts. Per thread, so that loads on worker threads keep theirs.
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

}  // namespace tessary::platform
