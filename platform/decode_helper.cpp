#include "platform/decode_helper.h"

#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <algorithm>

#include "base/checked_size.h"
#include "module/tessary_imaging.h"
#include "platform/decode_sandbox.h"

namespace tessary::platform {
namespace {

constexpr std::uint32_t kMaxReason = 4096;
constexpr std::uint32_t kMaxIcc = 16u << 20;
constexpr std::int32_t kMaxSide = 1 << 20;
constexpr int kOutOfMemoryExit = 75;

struct Request {
    std::uint64_t size;
    std::uint32_t garbage;  // test hook: answer these many bytes that follow instead of decoding
};

struct Answer {
    std::int32_t status;
    std::int32_t width, height;
    std::uint32_t reasonSize, iccSize;
};

std::uint64_t envNumber(const char* name, std::uint64_t fallback) {
    const char* text = std::getenv(name);
    if (!text || !*text) return fallback;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    return (*end == '\0' && value > 0) ? value : fallback;
}

std::uint64_t timeoutSeconds() { return envNumber("TESSARY_DECODE_TIMEOUT_S", 10); }
std::uint64_t memoryMegabytes() { return envNumber("TESSARY_DECODE_MEMORY_MB", 2048); }

bool writeAll(int fd, const void* data, std::size_t size) {
    auto* p = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= std::size_t(n);
    }
    return true;
}

// Sends `data` with `fd` (when >= 0) attached to its first byte.
bool sendWithFd(int socket, const void* data, std::size_t size, int fd) {
    if (fd < 0) return writeAll(socket, data, size);
    iovec io{const_cast<void*>(data), size};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
    ssize_t n;
    do n = ::sendmsg(socket, &msg, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    return writeAll(socket, static_cast<const std::uint8_t*>(data) + n, size - std::size_t(n));
}

// Reads exactly `size` bytes before `deadline` (CLOCK_MONOTONIC ms; 0 = none), taking a passed
// descriptor into `fd` when one comes. False on end of stream, error or time out (`timedOut`).
bool readAll(int socket, void* data, std::size_t size, int* fd, std::int64_t deadline, bool* timedOut) {
    auto* p = static_cast<std::uint8_t*>(data);
    while (size > 0) {
        if (deadline) {
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            const std::int64_t left = deadline - (std::int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000);
            if (left <= 0) {
                *timedOut = true;
                return false;
            }
            pollfd pfd{socket, POLLIN, 0};
            const int ready = ::poll(&pfd, 1, int(std::min<std::int64_t>(left, 60000)));
            if (ready < 0 && errno != EINTR) return false;
            if (ready <= 0) continue;
        }
        iovec io{p, size};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr msg{};
        msg.msg_iov = &io;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        const ssize_t n = ::recvmsg(socket, &msg, MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
            int passed = -1;
            std::memcpy(&passed, CMSG_DATA(c), sizeof(int));
            if (fd && *fd < 0)
                *fd = passed;
            else
                ::close(passed);
        }
        p += n;
        size -= std::size_t(n);
    }
    return true;
}

std::int64_t deadlineAfter(std::uint64_t seconds) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000 + std::int64_t(seconds) * 1000;
}

void onOutOfMemory() { ::_exit(kOutOfMemoryExit); }

[[noreturn]] void serve(int socket, HelperDecode decode, const void* context) {
    const rlim_t memory = rlim_t(memoryMegabytes()) << 20;
    rlimit as{memory, memory};
    ::setrlimit(RLIMIT_AS, &as);
    const rlim_t cpu = rlim_t(timeoutSeconds()) + 1;
    rlimit cpuLimit{cpu, cpu + 1};
    ::setrlimit(RLIMIT_CPU, &cpuLimit);
    std::set_new_handler(onOutOfMemory);
    // The toolkit loads a format's loader when it first meets it; every loader is loaded now,
    // by the first bytes of each format, while opening files is still allowed.
    using namespace std::literals;
    static constexpr std::string_view samples[] = {
        "II*\0\x08\0\0\0"sv, "RIFF\x1a\0\0\0WEBPVP8L"sv, "\0\0\0\x1c" "ftypavif\0\0\0\0avifmif1"sv,
        "\0\0\0\x18" "ftypheic\0\0\0\0heicmif1"sv,
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1\" height=\"1\"/>"sv,
        "\xff\x0a\xff\x07\x08\x83\x04\x0c"sv, "\x89PNG\r\n\x1a\n"sv, "GIF89a"sv};
    for (std::string_view sample : samples) {
        std::uint8_t padded[96] = {};
        std::memcpy(padded, sample.data(), std::min(sample.size(), sizeof(padded)));
        HelperOutput ignored;
        decode(context, padded, sizeof(padded), ignored);
    }
    if (!LockDownDecodeHelper()) ::_exit(2);
    for (;;) {
        Request request{};
        int input = -1;
        bool timedOut = false;
        if (!readAll(socket, &request, sizeof(request), &input, 0, &timedOut)) ::_exit(0);
        if (request.garbage) {
            std::vector<std::uint8_t> garbage(request.garbage);
            if (!readAll(socket, garbage.data(), garbage.size(), nullptr, 0, &timedOut)) ::_exit(0);
            if (input >= 0) ::close(input);
            if (!writeAll(socket, garbage.data(), garbage.size())) ::_exit(0);
            continue;
        }
        const std::uint8_t* data = nullptr;
        void* mapped = MAP_FAILED;
        struct stat info {};
        if (input >= 0 && ::fstat(input, &info) == 0 && std::uint64_t(info.st_size) >= request.size &&
            request.size > 0) {
            mapped = ::mmap(nullptr, request.size, PROT_READ, MAP_PRIVATE, input, 0);
            if (mapped != MAP_FAILED) data = static_cast<const std::uint8_t*>(mapped);
        }
        if (input >= 0) ::close(input);
        HelperOutput out;
        if (data) decode(context, data, request.size, out);
        if (mapped != MAP_FAILED) ::munmap(mapped, request.size);
        if (out.status == TiOk && out.pixelFd() < 0) out.status = TiGenericError;
        if (out.reason.size() > kMaxReason) out.reason.resize(kMaxReason);
        if (out.icc.size() > kMaxIcc) out.icc.clear();
        Answer answer{out.status, out.width(), out.height(), std::uint32_t(out.reason.size()),
                      std::uint32_t(out.icc.size())};
        const int pixels = out.status == TiOk ? out.pixelFd() : -1;
        if (!sendWithFd(socket, &answer, sizeof(answer), pixels) ||
            !writeAll(socket, out.reason.data(), out.reason.size()) ||
            !writeAll(socket, out.icc.data(), out.icc.size()))
            ::_exit(0);
    }
}

thread_local std::vector<std::uint8_t> garbageOnce;

}  // namespace

HelperOutput::~HelperOutput() {
    if (mapping_) ::munmap(mapping_, mappedSize_);
    if (pixelFd_ >= 0) ::close(pixelFd_);
}

std::uint8_t* HelperOutput::allocatePixels(std::int32_t width, std::int32_t height) {
    if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide || pixelFd_ >= 0) return nullptr;
    const auto size = (CheckedSize::FromSigned(width) * 4 * CheckedSize::FromSigned(height)).value(SIZE_MAX / 2);
    if (!size) return nullptr;
    const int fd = ::memfd_create("tessary-pixels", MFD_CLOEXEC);
    if (fd < 0) return nullptr;
    void* map = MAP_FAILED;
    if (::ftruncate(fd, off_t(*size)) == 0) map = ::mmap(nullptr, *size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
        ::close(fd);
        return nullptr;
    }
    pixelFd_ = fd;
    width_ = width;
    height_ = height;
    mapping_ = map;
    mappedSize_ = *size;
    return static_cast<std::uint8_t*>(map);
}

HelperAnswer::~HelperAnswer() {
    if (mapping_) ::munmap(mapping_, mappedSize_);
}

HelperAnswer::HelperAnswer(HelperAnswer&& other) noexcept
    : status(other.status), reason(std::move(other.reason)), width(other.width), height(other.height),
      icc(std::move(other.icc)), pixels(other.pixels), mapping_(other.mapping_), mappedSize_(other.mappedSize_) {
    other.pixels = nullptr;
    other.mapping_ = nullptr;
    other.mappedSize_ = 0;
}

bool DecodeHelperWanted() {
    // Opt-in for now: the helper is forked from a process whose other threads may hold the
    // toolkit's locks, and it still copies what it decodes (about 1.8 times a 24 MP TIFF's
    // in-process time). It becomes the default once it is started before any thread and its
    // pixels are adopted in place.
    const char* mode = std::getenv("TESSARY_SANDBOX");
    return mode && std::strcmp(mode, "on") == 0;
}

std::string FormatNameOf(std::span<const std::uint8_t> b) {
    auto starts = [&](std::size_t at, const char* text) {
        const std::size_t n = std::strlen(text);
        return b.size() >= at + n && std::memcmp(b.data() + at, text, n) == 0;
    };
    if (starts(0, "II*") || starts(0, "MM\0*")) return "TIFF";
    if (starts(0, "RIFF") && starts(8, "WEBP")) return "WebP";
    if (starts(4, "ftyp")) return (starts(8, "avif") || starts(8, "avis")) ? "AVIF" : "HEIF";
    if (starts(0, "\xFF\x0A") || starts(4, "JXL ")) return "JPEG XL";
    if (starts(0, "\x89PNG")) return "PNG";
    if (starts(0, "\xFF\xD8")) return "JPEG";
    if (starts(0, "GIF8")) return "GIF";
    if (starts(0, "BM")) return "BMP";
    for (std::uint8_t c : b.first(std::min<std::size_t>(b.size(), 256)))
        if (c == '<') return "SVG";
    return "image";
}

// One helper process and its socket; replaced whole when anything about it goes wrong.
class HelperChannel {
public:
    ~HelperChannel() { stop(false); }

    std::optional<HelperAnswer> decode(HelperDecode function, const void* context,
                                       std::span<const std::uint8_t> bytes) {
        if (pid_ > 0 && (function != function_ || context != context_)) stop(false);
        if (pid_ <= 0 && !start(function, context)) return std::nullopt;
        HelperAnswer answer;
        const std::string format = FormatNameOf(bytes);
        auto fail = [&](std::string reason, bool kill) {
            stop(kill);
            answer.status = TiGenericError;
            answer.reason = std::move(reason);
            return std::optional<HelperAnswer>(std::move(answer));
        };
        const int input = ::memfd_create("tessary-input", MFD_CLOEXEC);
        if (input < 0) return std::nullopt;
        const bool written = ::ftruncate(input, off_t(bytes.size())) == 0 &&
                             ::pwrite(input, bytes.data(), bytes.size(), 0) == ssize_t(bytes.size());
        std::vector<std::uint8_t> garbage = std::move(garbageOnce);
        garbageOnce.clear();
        const Request request{bytes.size(), std::uint32_t(garbage.size())};
        const bool sent = written && sendWithFd(socket_, &request, sizeof(request), input) &&
                          writeAll(socket_, garbage.data(), garbage.size());
        ::close(input);
        if (!sent) return fail(format + " decoder could not be reached", true);

        const std::uint64_t seconds = timeoutSeconds();
        const std::int64_t deadline = deadlineAfter(seconds);
        Answer head{};
        int pixels = -1;
        bool timedOut = false;
        const bool got = readAll(socket_, &head, sizeof(head), &pixels, deadline, &timedOut);
        struct FdGuard {
            int& fd;
            ~FdGuard() {
                if (fd >= 0) ::close(fd);
            }
        } guard{pixels};
        if (!got) {
            if (timedOut)
                return fail(format + " decoder took longer than " + std::to_string(seconds) + " s", true);
            return fail(deathReason(format), false);
        }
        if (head.reasonSize > kMaxReason || head.iccSize > kMaxIcc)
            return fail(format + " decoder answered nonsense", true);
        answer.reason.resize(head.reasonSize);
        answer.icc.resize(head.iccSize);
        if (!readAll(socket_, answer.reason.data(), head.reasonSize, nullptr, deadline, &timedOut) ||
            !readAll(socket_, answer.icc.data(), head.iccSize, nullptr, deadline, &timedOut))
            return fail(format + " decoder answered nonsense", true);
        answer.status = head.status;
        if (head.status == TiOutOfMemory)
            answer.reason = format + " decoder needed more than " + std::to_string(memoryMegabytes()) + " MB";
        if (head.status != TiOk) return std::optional<HelperAnswer>(std::move(answer));

        if (head.width <= 0 || head.height <= 0 || head.width > kMaxSide || head.height > kMaxSide || pixels < 0)
            return fail(format + " decoder answered nonsense", true);
        const auto size =
            (CheckedSize::FromSigned(head.width) * 4 * CheckedSize::FromSigned(head.height)).value(SIZE_MAX / 2);
        struct stat info {};
        if (!size || ::fstat(pixels, &info) != 0 || !CheckedSize(*size).fitsIn(std::uint64_t(info.st_size)))
            return fail(format + " decoder answered nonsense", true);
        void* map = ::mmap(nullptr, *size, PROT_READ, MAP_SHARED, pixels, 0);
        if (map == MAP_FAILED) return fail(format + " decoder's picture could not be mapped", true);
        answer.width = head.width;
        answer.height = head.height;
        answer.mapping_ = map;
        answer.mappedSize_ = *size;
        answer.pixels = static_cast<const std::uint8_t*>(map);
        return std::optional<HelperAnswer>(std::move(answer));
    }

private:
    bool start(HelperDecode function, const void* context) {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
        const pid_t pid = ::fork();
        if (pid < 0) {
            ::close(pair[0]);
            ::close(pair[1]);
            return false;
        }
        if (pid == 0) {
            const int keep = pair[1];
            // Nothing of the viewer's open files reaches the decoders.
            if (keep > 3) ::close_range(3, unsigned(keep) - 1, 0);
            ::close_range(unsigned(keep) + 1, ~0u, 0);
            serve(keep, function, context);
        }
        ::close(pair[1]);
        socket_ = pair[0];
        pid_ = pid;
        function_ = function;
        context_ = context;
        return true;
    }

    // The helper ended without answering: how it ended is the reason.
    std::string deathReason(const std::string& format) {
        int status = 0;
        const pid_t pid = pid_;
        pid_ = -1;
        ::close(socket_);
        socket_ = -1;
        // A helper that closed its end but lives on (a broken one) gets a moment, then is killed.
        pid_t waited = 0;
        for (int i = 0; i < 100 && waited == 0; ++i) {
            waited = ::waitpid(pid, &status, WNOHANG);
            if (waited == 0) ::usleep(10000);
        }
        if (waited == 0) ::kill(pid, SIGKILL);
        while (waited == 0 || (waited < 0 && errno == EINTR)) waited = ::waitpid(pid, &status, 0);
        if (waited == pid && WIFEXITED(status) && WEXITSTATUS(status) == kOutOfMemoryExit)
            return format + " decoder needed more than " + std::to_string(memoryMegabytes()) + " MB";
        if (waited == pid && WIFSIGNALED(status)) {
            const int signal = WTERMSIG(status);
            if (signal == SIGXCPU)
                return format + " decoder took longer than " + std::to_string(timeoutSeconds()) + " s";
            return format + " decoder crashed (signal " + std::to_string(signal) + ")";
        }
        return format + " decoder stopped without answering";
    }

    void stop(bool kill) {
        if (socket_ >= 0) ::close(socket_);
        socket_ = -1;
        if (pid_ > 0) {
            if (kill) ::kill(pid_, SIGKILL);
            // A closed socket ends a healthy helper at its next read.
            while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
        pid_ = -1;
    }

    pid_t pid_ = -1;
    int socket_ = -1;
    HelperDecode function_ = nullptr;
    const void* context_ = nullptr;
};

std::optional<HelperAnswer> DecodeInHelper(HelperDecode decode, const void* context,
                                           std::span<const std::uint8_t> bytes) {
    if (!DecodeHelperWanted()) return std::nullopt;
    if (!DecodeSandboxAvailable()) {
        static const bool told = [] {
            std::fputs("tessary: no system call filter here; decoding in process\n", stderr);
            return true;
        }();
        (void)told;
        return std::nullopt;
    }
    thread_local HelperChannel channel;
    return channel.decode(decode, context, bytes);
}

namespace testing {
void AnswerGarbageOnce(std::vector<std::uint8_t> bytes) { garbageOnce = std::move(bytes); }
}  // namespace testing

}  // namespace tessary::platform
