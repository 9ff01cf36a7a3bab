/*
 * Repeats read, pread or write until every byte is through, the file ends or an error other than
 * EINTR comes, and answers how many bytes were moved.
 */
#include "base/file_io.h"

#include <unistd.h>

#include <cerrno>

namespace tessary::platform {

namespace {

// `step(done)` moves the bytes after the first `done`; answers the bytes moved.
template <class Step>
std::size_t untilDone(std::size_t count, Step step) {
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = step(done);
        // An interrupted call moved nothing, so it is retried from the same point.
        if (n < 0 && errno == EINTR) continue;
        // Zero is end of file or nothing written, and a negative result is a real error; either
        // way the loop stops with the partial count.
        if (n <= 0) break;
        done += std::size_t(n);
    }
    return done;
}

}  // namespace

std::size_t ReadFromFile(int fd, std::uint8_t* out, std::size_t count) {
    return untilDone(count, [&](std::size_t done) { return ::read(fd, out + done, count - done); });
}

std::size_t ReadFileAt(int fd, std::uint8_t* out, std::size_t count, std::int64_t offset) {
    return untilDone(count, [&](std::size_t done) {
        // The offset advances by `done`, so each retry reads after the bytes already in.
        return ::pread(fd, out + done, count - done, off_t(offset + std::int64_t(done)));
    });
}

bool WriteAllBytes(int fd, const std::uint8_t* data, std::size_t count) {
    return untilDone(count, [&](std::size_t done) { return ::write(fd, data + done, count - done); }) == count;
}

}  // namespace tessary::platform
