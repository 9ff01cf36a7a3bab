// Reads and writes that go on after an interrupted system call (EINTR) until all bytes are
// through, the file ends or a real error comes: the one loop every file access uses.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessary::platform {

// Up to `count` bytes from the descriptor's position; answers how many were read (fewer at the
// end of the file or on an error).
std::size_t ReadFromFile(int fd, std::uint8_t* out, std::size_t count);
// The same from `offset`, leaving the descriptor's position alone.
std::size_t ReadFileAt(int fd, std::uint8_t* out, std::size_t count, std::int64_t offset);
// All `count` bytes, or false.
bool WriteAllBytes(int fd, const std::uint8_t* data, std::size_t count);

}  // namespace tessary::platform
