// InflateStream: the PNG decoder's own inflater, used when zlib is absent or refuses the data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tessary::png {

// Inflates a zlib stream (RFC 1950 framing around RFC 1951 data) into `output`. The two header
// bytes are skipped unexamined (a preset-dictionary flag included) and the Adler-32 trailer is
// not read. Output is capped at output.size(): data that would write past it are damaged;
// output that ends early is fine and leaves the rest of `output` as it was. Prefix codes
// follow zlib's inflate: the code-length code must be complete; a literal/length or distance
// code may also be empty or a single one-bit code, and meeting one of its unused bit patterns
// is damage. Answers false for damaged data; `produced` receives the bytes written, `problem`
// a short lower-case reason when the data are damaged.
bool InflateStream(std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                   std::size_t* produced = nullptr, const char** problem = nullptr);

// The stream in pieces, as a PNG stores it across its image-data chunks.
class InflateInput {
public:
    virtual ~InflateInput() = default;
    // The next piece of the stream; empty once it has all been given (or could not be read).
    // The memory of the piece before may be reused.
    virtual std::span<const std::uint8_t> next() = 0;
    // Bytes not yet given by next().
    virtual std::uint64_t remaining() const = 0;
};

// Takes the inflated bytes in order, a stretch at a time.
class InflateOutput {
public:
    virtual ~InflateOutput() = default;
    virtual void take(std::span<const std::uint8_t> bytes) = 0;
};

// The same inflate, streamed: the input read piece by piece, the output handed to `output` as
// it is made through a window of a few hundred kilobytes, at most `capacity` bytes in all
// (more is damage, as above). Nothing is handed on after a failure is found, but what was
// handed on before it stays handed on.
bool InflateStream(InflateInput& input, std::uint64_t capacity, InflateOutput& output,
                   std::uint64_t* produced = nullptr, const char** problem = nullptr);

}  // namespace tessary::png
