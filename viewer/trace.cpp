/*
 * Decides once from the environment whether tracing is on, and writes each event as one flushed
 * line on stdout.
 */
#include "viewer/trace.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace tessary::viewer::trace {

bool enabled() {
    // Read on the first call only and cached; an unset or empty variable, or exactly "0", leaves
    // tracing off.
    static const bool on = [] {
        const char* v = std::getenv("TESSARY_TRACE");
        return v && *v && std::string_view(v) != "0";
    }();
    return on;
}

std::int64_t nowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void emit(std::string_view event, std::string_view detail) {
    if (!enabled()) return;
    std::fprintf(stdout, "%.*s %.*s\n", int(event.size()), event.data(), int(detail.size()), detail.data());
    std::fflush(stdout);
}

}  // namespace tessary::viewer::trace
