// Which imaging library a benchmark runs with: the core's own paths unless it asks for the
// library built beside it, so that every pair measures the path it names.
#pragma once

#include <cstdlib>

namespace tessary::bench {

inline void UseImagingLibrary(bool on) { ::setenv("TESSARY_IMAGING", on ? TESSARY_IMAGING_FILE : "", 1); }

// Scoped: the library for one benchmark function, none again afterwards.
struct WithImagingLibrary {
    WithImagingLibrary() { UseImagingLibrary(true); }
    ~WithImagingLibrary() { UseImagingLibrary(false); }
};

}  // namespace tessary::bench
