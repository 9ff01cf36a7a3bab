#include "bench_support.h"

namespace {
// Before any benchmark creates a container.
const bool noLibraryByDefault = (tessary::bench::UseImagingLibrary(false), true);
}  // namespace
