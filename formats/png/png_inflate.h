// InflateStream: the PNG decoder's own inflater, used when zlib is absent or refuses the data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tessary::png {

// Inflates a zlib stream (RFC 1950 framing around RFC 1951 data) into `output`. The two header
// bytes are skipped unexamined (a preset-dictionary flag included) and the Adler-32 trailer is
// not read. Output is capped at output.size(): data that would write past it are damaged;
// output that ends early is fine and leaves the rest of `output` as it was. Every prefix code
// must be complete. Answers false for damaged data; `produced` receives the bytes written.
bool InflateStream(std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                   std::size_t* produced = nullptr);

}  // namespace tessary::png
