// The module's failure reasons: per thread, read back through TiLastError.
#pragma once

#include <string>

namespace tessary::bridge {

void ClearError();
// Keeps the first reason of a call; later ones are consequences.
void NoteError(std::string reason);
const std::string& LastError();

}  // namespace tessary::bridge
