// The helper protocol as a broken or hostile peer speaks it, through a socket pair. The input:
//   byte 0    what goes with the message: bit 7 the helper's side (a request; else the client's
//             side, an answer), bit 0 a descriptor, bit 1 a memfd already sealed whole, bit 2
//             one that cannot be sealed, bit 3 one sealed against writing, bit 4 a second
//             descriptor in the same message (and, with an answer, the memfd is the one the
//             client offered, mapped over its whole size), bit 5 a pipe instead of a memfd, bit 6
//             a short write
//   byte 1    the message's byte the descriptors come with
//   bytes 2-5 the memfd's size against the size the message claims (signed)
//   bytes 6-7 with bit 6, the bytes written before the writer closes
//   the rest  the message: an answer head, reason and profile, or a request head and its bytes.
// An answer is a refusal with a reason or a picture whose mapping covers width * height * 4
// bytes; a request maps no more than its file holds; no descriptor outlives the exchange.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/aligned_buffer.h"
#include "base/checked_size.h"
#include "imaging/c32bppDIB.h"
#include "module/tessary_imaging.h"
#include "platform/decode_helper.h"
#include "platform/gdiplus.h"

namespace {

using namespace tessary;

constexpr std::uint64_t kMaxMemfd = 64u << 20;  // keeps each run's memory small
constexpr int kWatchedFds = 256;

std::vector<bool> openFds() {
    std::vector<bool> open(kWatchedFds);
    for (int fd = 0; fd < kWatchedFds; ++fd) open[std::size_t(fd)] = ::fcntl(fd, F_GETFD) != -1;
    return open;
}

std::uint64_t read64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

std::int32_t read32(const std::uint8_t* p) {
    std::int32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// The size the message claims its descriptor holds: a request's size, or an answer's pixels.
std::uint64_t claimedSize(bool request, const std::vector<std::uint8_t>& message) {
    if (request) return message.size() >= 8 ? read64(message.data()) : 0;
    if (message.size() < 12) return 0;
    const std::int64_t w = read32(message.data() + 4), h = read32(message.data() + 8);
    return w > 0 && h > 0 ? std::uint64_t(w) * std::uint64_t(h) * 4 : 0;
}

// The descriptor the flags ask for; -1 when none could be made.
int makeDescriptor(std::uint8_t flags, std::uint64_t size, int& other) {
    if (flags & 0x20) {
        int pipe[2];
        if (::pipe2(pipe, O_CLOEXEC) != 0) return -1;
        other = pipe[1];
        return pipe[0];
    }
    const int fd = ::memfd_create("fuzz-pixels", MFD_CLOEXEC | ((flags & 0x04) ? 0 : MFD_ALLOW_SEALING));
    if (fd < 0) return -1;
    if (::ftruncate(fd, off_t(size)) != 0) {
        ::close(fd);
        return -1;
    }
    if (flags & 0x08) ::fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE);
    if (flags & 0x02) ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
    return fd;
}

// Sends the bytes with the descriptors on the first of them; as many as the socket takes.
void sendDescriptors(int socket, const std::uint8_t* data, std::size_t size, int first, int second) {
    iovec io{const_cast<std::uint8_t*>(data), size};
    const int fds[2] = {first, second};
    const std::size_t count = second >= 0 ? 2 : 1;
    alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(count * sizeof(int));
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(count * sizeof(int));
    std::memcpy(CMSG_DATA(c), fds, count * sizeof(int));
    ssize_t n = ::sendmsg(socket, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    for (std::size_t sent = 0; n > 0 && (sent += std::size_t(n)) < size;)
        n = ::send(socket, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
}

void checkAnswer(int socket, platform::SharedPixels& offered) {
    platform::HelperAnswer answer;
    const void* offeredMapping = offered.data;
    const platform::AnswerRead how = platform::ReadHelperAnswer(socket, "TIFF", 1, answer, &offered);
    // Taken only by a picture, which then shows that mapping.
    if (offeredMapping && !offered.data &&
        (how != platform::AnswerRead::answered || answer.pixels.data() != offeredMapping))
        std::abort();
    if (how == platform::AnswerRead::ended) {
        if (answer.pixels.data()) std::abort();
        return;
    }
    if (answer.reason.size() > 4096 || answer.colour.icc.size() > (16u << 20)) std::abort();
    if (how == platform::AnswerRead::refused && (answer.status == TiOk || answer.reason.empty())) std::abort();
    if (answer.status != TiOk) {
        if (answer.pixels.data() || (answer.status != TiUnknownImageFormat && answer.reason.empty())) std::abort();
        return;
    }
    const std::uint64_t bytes = std::uint64_t(answer.width) * std::uint64_t(answer.height) * 4;
    if (answer.width <= 0 || answer.height <= 0 || !answer.pixels.data() || answer.pixels.size() < bytes ||
        bytes > platform::kMaxImageBytes)
        std::abort();
    // Every page is there: a mapping past the memfd's end would fault here.
    volatile std::uint8_t sum = 0;
    for (std::size_t i = 0; i < bytes; i += 4096) sum = sum + answer.pixels.data()[i];
    answer.pixels.data()[bytes - 1] = sum;
    // The picture the viewer would make of it, colour description and all.
    c32bppDIB dib;
    const DecodeResult result = platform::AdoptHelperAnswer(std::move(answer), dib);
    if (result.decoded() && (dib.Width() <= 0 || dib.Height() <= 0)) std::abort();
}

void checkRequest(int socket, std::uint64_t claimed, std::uint64_t fileSize, bool regularFile) {
    platform::HelperInput input;
    if (!platform::ReadHelperRequest(socket, input)) return;
    const int offered = input.takeOfferedPixels();
    if (offered >= 0) {
        if (!input.garbage.empty() || input.op != 0) std::abort();
        ::close(offered);
    }
    if (!input.garbage.empty()) {
        if (input.garbage.size() > (1u << 20)) std::abort();
        return;
    }
    if (!input.data()) return;
    if (!regularFile || input.size() != claimed || input.size() > fileSize) std::abort();
    volatile std::uint8_t sum = 0;
    for (std::size_t i = 0; i < input.size(); i += 4096) sum = sum + input.data()[i];
    sum = sum + input.data()[input.size() - 1];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 8) return 0;
    const std::uint8_t flags = data[0];
    const bool request = flags & 0x80;
    const std::size_t attach = data[1];
    const std::int32_t delta = read32(data + 2);
    std::uint16_t cut;
    std::memcpy(&cut, data + 6, 2);
    std::vector<std::uint8_t> message(data + 8, data + size);
    const std::uint64_t claimed = claimedSize(request, message);
    if (flags & 0x40) message.resize(std::min<std::size_t>(message.size(), cut));

    const std::vector<bool> before = openFds();
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
    ::fcntl(pair[0], F_SETFL, O_NONBLOCK);

    // A picture beyond the core's limit may claim a file that large: sparse, and refused before
    // it is mapped. Anything else stays small.
    const std::uint64_t cap = !request && claimed > platform::kMaxImageBytes ? platform::kMaxImageBytes + kMaxMemfd
                                                                             : kMaxMemfd;
    const std::int64_t wanted = std::int64_t(std::min<std::uint64_t>(claimed, cap)) + delta;
    const std::uint64_t fileSize = std::min<std::uint64_t>(std::uint64_t(std::max<std::int64_t>(wanted, 0)), cap);
    int first = -1, second = -1, pipeEnd = -1;
    if (flags & 0x01) {
        first = makeDescriptor(flags, fileSize, pipeEnd);
        if (first >= 0 && (flags & 0x10)) second = ::fcntl(first, F_DUPFD_CLOEXEC, 0);
    }

    // The writer goes as far as the socket takes without waiting, then closes: a short write
    // or an early close is only a smaller message.
    const std::size_t at = first >= 0 ? std::min(attach, message.size()) : message.size();
    std::size_t sent = 0;
    while (sent < at) {
        const ssize_t n = ::send(pair[0], message.data() + sent, at - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += std::size_t(n);
    }
    if (sent == at && at < message.size()) {
        sendDescriptors(pair[0], message.data() + at, message.size() - at, first, second);
    }
    ::close(pair[0]);
    // The client's own pixels offered with the request: sealed as an adopted memfd is, and mapped.
    platform::SharedPixels offered;
    if (!request && second >= 0 && fileSize > 0 && !(flags & 0x20)) {
        ::fcntl(first, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
        void* map = ::mmap(nullptr, fileSize, PROT_READ | PROT_WRITE, MAP_SHARED, first, 0);
        if (map != MAP_FAILED) offered = {map, std::size_t(fileSize), ::fcntl(first, F_DUPFD_CLOEXEC, 0)};
    }
    if (first >= 0) ::close(first);
    if (second >= 0) ::close(second);
    if (pipeEnd >= 0) ::close(pipeEnd);

    if (request)
        checkRequest(pair[1], claimed, fileSize, (flags & 0x21) == 0x01);
    else
        checkAnswer(pair[1], offered);
    ::close(pair[1]);
    platform::ReleaseSharedPixels(offered);
    // A picture's memfd is kept for the next decode: that cache is all that may hold one now.
    platform::DropRecycledBlocks();
    if (openFds() != before) std::abort();
    return 0;
}
