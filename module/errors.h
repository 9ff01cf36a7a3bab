// The module's failure reasons: per thread, read back through TiLastError.
#pragma once

#include <string>

namespace tessary::module {

void ClearError();
// Keeps the first reason of a call; later ones are consequences.
void NoteError(std::string reason);
const std::string& LastError();
// For bytes that are no picture the library reads: the caller's other decoders own the answer.
void NoteUnknownFormat(std::string reason);
bool UnknownFormat();
// Answers `status`; a failure that noted nothing more precise gets the status's own words, so
// that every failing call says why.
int Reported(int status);
// Notes `reason` and answers `status`.
int Failed(int status, std::string reason);

}  // namespace tessary::module
