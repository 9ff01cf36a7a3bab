// Finding zlib at run time. Nothing links zlib: the PNG code asks whether a library exporting
// the function it needs can be loaded, remembers the name that answered and calls it through
// cCDECL. Availability is decided afresh on every probe, so a changed TESSARY_ZLIB takes effect
// at the next decode (tests rely on that).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tessary::platform {

// True when the library loads and exports the function. Loads and unloads it again: nothing
// is kept between calls.
bool DllFunctionExists(const std::string& library, const std::string& function);

// The library names to try, in order: "libz.so.1" then "libz.so", or the colon-separated list
// in TESSARY_ZLIB when that is set (set but empty: no zlib at all).
std::vector<std::string> ZlibLibraryNames();

// The first library of ZlibLibraryNames() that exports the function; nothing when none does.
std::optional<std::string> FindZlib(const std::string& function);

}  // namespace tessary::platform
