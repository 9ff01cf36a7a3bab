// The viewer's test and benchmark hook. With TESSARY_TRACE set in the environment the viewer
// reports on stdout, one line each, what a user would see change: label texts, frames drawn,
// window geometry, tooltips, messages. End-to-end tests and bench/ read these lines; without
// the variable nothing is printed.
#pragma once

#include <cstdint>
#include <string_view>

namespace tessary::viewer::trace {

bool enabled();
// CLOCK_MONOTONIC in nanoseconds: the clock the benchmark script compares against.
std::int64_t nowNs();
// Writes "<event> <detail>\n" and flushes, when enabled.
void emit(std::string_view event, std::string_view detail);

}  // namespace tessary::viewer::trace
