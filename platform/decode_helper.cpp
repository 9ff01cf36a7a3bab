#include "platform/decode_helper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string_view>

#include "base/checked_size.h"
#include "module/tessary_imaging.h"
#include "platform/decode_sandbox.h"

namespace tessary::platform {
namespace {

constexpr std::uint32_t kMaxReason = 4096;
constexpr std::uint32_t kMaxIcc = 16u << 20;
constexpr std::uint32_t kMaxKey = 4096;
constexpr std::uint32_t kMaxGarbage = 1u << 20;  // the test hook's answers are an answer head or so
constexpr std::int32_t kMaxSide = 1 << 20;
constexpr int kOutOfMemoryExit = 75;

struct Request {
    std::uint64_t size;
    std::uint32_t garbage;  // test hook: answer these many bytes that follow instead of decoding
    std::uint32_t op;       // kDecodeOp, or an animation's request (an AnimationRequest follows)
};

// The animation's requests; one animation lives in a helper at a time. Closing is ending the
// helper.
enum RequestOp : std::uint32_t { kDecodeOp = 0, kAnimationOpen = 1, kAnimationNext = 2, kAnimationRewind = 3 };
struct AnimationRequest {
    std::uint64_t open;  // the HelperAnimationOpen (kAnimationOpen)
    std::uint64_t maxCanvasBytes;
};
struct AnimationAnswer {
    std::int32_t status;
    std::int32_t width, height, loopCount, frameCount;  // kAnimationOpen; its memfd attached
    std::int32_t delayMs;                               // kAnimationNext
    std::uint32_t reasonSize;
    std::int32_t unused;
};

struct Answer {
    std::int32_t status;
    std::int32_t width, height;
    std::uint32_t reasonSize, iccSize;
    std::uint8_t colourKind, stated, hasChromaticities, alpha;
    std::uint8_t cicp[4];
    std::int32_t imageType;
    std::int32_t unused;
    double gamma;
    double chromaticities[8];
};

// Between a client and the spawner; the key's bytes follow a request.
// kReady: load the decoders and fork a spare now, answering nothing (the program has just
// started; its first picture will want a helper).
enum SpawnerOp : std::uint32_t { kSpawn = 1, kReap = 2, kForget = 3, kReady = 4 };
struct SpawnerRequest {
    std::uint32_t op;
    std::uint32_t keySize;
    std::uint64_t function;
    std::int32_t pid;
    std::int32_t kill;
};
struct SpawnerReply {
    std::int32_t pid;     // kSpawn: the helper (its socket attached), or -1
    std::int32_t waited;  // kReap: whether `status` is the helper's wait status
    std::int32_t status;
    std::int32_t unused;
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

// Sends `data` with `fd` (when >= 0), then `second` (when both are), attached to its first byte.
bool sendWithFd(int socket, const void* data, std::size_t size, int fd, int second = -1) {
    if (fd < 0) return writeAll(socket, data, size);
    const int fds[2] = {fd, second};
    const std::size_t count = second >= 0 ? 2 : 1;
    iovec io{const_cast<void*>(data), size};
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
    ssize_t n;
    do n = ::sendmsg(socket, &msg, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    return writeAll(socket, static_cast<const std::uint8_t*>(data) + n, size - std::size_t(n));
}

std::int64_t nowMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Reads exactly `size` bytes before `deadline` (CLOCK_MONOTONIC ms; 0 = none), taking a passed
// descriptor into `fd` when one comes, and a second one into `second`. False on end of stream,
// error or time out (`timedOut`).
bool readAll(int socket, void* data, std::size_t size, int* fd, std::int64_t deadline, bool* timedOut,
             int* second = nullptr) {
    auto* p = static_cast<std::uint8_t*>(data);
    while (size > 0) {
        if (deadline) {
            const std::int64_t left = deadline - nowMs();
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
        alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
        msghdr msg{};
        msg.msg_iov = &io;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        const ssize_t n = ::recvmsg(socket, &msg, MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        // Room for two descriptors may hold more in one message: every one that came is taken
        // or closed, or a peer that sends more leaks them into this process.
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS || c->cmsg_len < CMSG_LEN(0)) continue;
            const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int passed = -1;
                std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
                if (fd && *fd < 0)
                    *fd = passed;
                else if (second && *second < 0)
                    *second = passed;
                else
                    ::close(passed);
            }
        }
        p += n;
        size -= std::size_t(n);
    }
    return true;
}

void onOutOfMemory() { ::_exit(kOutOfMemoryExit); }

bool inHelper = false;

// The toolkit loads a format's loader when it first meets it; every loader is loaded by the
// first bytes of each format, while opening files is still allowed.
void warmUp(HelperDecode decode, const std::string& key) {
    using namespace std::literals;
    static constexpr std::string_view samples[] = {
        "II*\0\x08\0\0\0"sv, "RIFF\x1a\0\0\0WEBPVP8L"sv, "\0\0\0\x1c" "ftypavif\0\0\0\0avifmif1"sv,
        "\0\0\0\x18" "ftypheic\0\0\0\0heicmif1"sv,
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1\" height=\"1\"/>"sv,
        "\xff\x0a\xff\x07\x08\x83\x04\x0c"sv, "\x89PNG\r\n\x1a\n"sv, "GIF89a"sv};
    // What the decoders say of these stubs is no news to anyone.
    const int saved = ::dup(2);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved >= 0 && null >= 0) ::dup2(null, 2);
    for (std::string_view sample : samples) {
        std::uint8_t padded[96] = {};
        std::memcpy(padded, sample.data(), std::min(sample.size(), sizeof(padded)));
        HelperOutput ignored;
        decode(key, padded, sizeof(padded), ignored);
    }
    if (saved >= 0) {
        ::dup2(saved, 2);
        ::close(saved);
    }
    if (null >= 0) ::close(null);
}

// The CPU time limit counts the process's whole life: each decode gets the limit on top of
// what the helper has used so far.
void allowCpuForOneDecode() {
    timespec used{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
    rlimit limit{rlim_t(used.tv_sec) + 1 + rlim_t(timeoutSeconds()) + 1, RLIM_INFINITY};
    ::setrlimit(RLIMIT_CPU, &limit);
}

// The helper's open animation and the memfd it composes into.
struct ServedAnimation {
    std::unique_ptr<HelperAnimation> animation;
    std::unique_ptr<HelperOutput> canvas;
    std::uint8_t* pixels = nullptr;
};

// One animation request; false when the answer could not be sent.
bool serveAnimation(int socket, const HelperInput& input, const std::string& key, ServedAnimation& served) {
    AnimationAnswer answer{};
    answer.status = TiGenericError;
    std::string reason;
    int canvasFd = -1;
    allowCpuForOneDecode();
    if (input.op == kAnimationOpen) {
        served = ServedAnimation{};
        const auto open = reinterpret_cast<HelperAnimationOpen>(input.animationOpen);
        HelperAnimationInfo opened;
        if (input.data() && open) {
            served.animation =
                open(key, input.data(), input.size(), input.maxCanvasBytes, opened, answer.status, reason);
        } else {
            reason = "the file could not be read";
        }
        if (served.animation && answer.status == TiOk) {
            served.canvas = std::make_unique<HelperOutput>();
            served.pixels = served.canvas->allocatePixels(opened.width, opened.height);
            if (!served.pixels) answer.status = TiOutOfMemory;
        } else if (answer.status == TiOk) {
            answer.status = TiGenericError;
        }
        if (answer.status == TiOk) {
            answer.width = opened.width;
            answer.height = opened.height;
            answer.loopCount = opened.loopCount;
            answer.frameCount = opened.frameCount;
            canvasFd = served.canvas->pixelFd();
        } else {
            served = ServedAnimation{};
        }
    } else if (!served.animation) {
        reason = "no animation is open";
    } else if (input.op == kAnimationNext) {
        answer.status = served.animation->next(served.pixels, answer.delayMs, reason);
    } else if (input.op == kAnimationRewind) {
        answer.status = served.animation->rewind(reason);
    }
    if (answer.status == TiOk) reason.clear();
    if (reason.size() > kMaxReason) reason.resize(kMaxReason);
    answer.reasonSize = std::uint32_t(reason.size());
    return sendWithFd(socket, &answer, sizeof(answer), canvasFd) && writeAll(socket, reason.data(), reason.size());
}

[[noreturn]] void serve(int socket, HelperDecode decode, const std::string& key) {
    inHelper = true;
    const rlim_t memory = rlim_t(memoryMegabytes()) << 20;
    rlimit as{memory, memory};
    ::setrlimit(RLIMIT_AS, &as);
    // The CPU limit is set anew for each request (a helper serves many); its hard limit stays
    // open so that it can be. The caller's wall-clock deadline is the limit that holds.
    rlimit cpuLimit{rlim_t(timeoutSeconds()) + 1, RLIM_INFINITY};
    ::setrlimit(RLIMIT_CPU, &cpuLimit);
    std::set_new_handler(onOutOfMemory);
    warmUp(decode, key);
    if (!LockDownDecodeHelper()) ::_exit(2);
    ServedAnimation served;
    for (;;) {
        HelperInput input;
        if (!ReadHelperRequest(socket, input)) ::_exit(0);
        if (!input.garbage.empty()) {
            if (!writeAll(socket, input.garbage.data(), input.garbage.size())) ::_exit(0);
            continue;
        }
        if (input.op != kDecodeOp) {
            if (!serveAnimation(socket, input, key, served)) ::_exit(0);
            continue;
        }
        HelperOutput out;
        out.offerPixels(input.takeOfferedPixels());
        allowCpuForOneDecode();
        if (input.data()) decode(key, input.data(), input.size(), out);
        if (out.status == TiOk && out.pixelFd() < 0) out.status = TiGenericError;
        if (out.reason.size() > kMaxReason) out.reason.resize(kMaxReason);
        HelperColour& colour = out.colour;
        if (colour.icc.size() > kMaxIcc) colour.icc.clear();
        Answer answer{};
        answer.status = out.status;
        answer.width = out.width();
        answer.height = out.height();
        answer.reasonSize = std::uint32_t(out.reason.size());
        answer.iccSize = std::uint32_t(colour.icc.size());
        answer.colourKind = colour.kind;
        answer.stated = colour.stated;
        answer.hasChromaticities = colour.hasChromaticities;
        answer.alpha = out.alpha;
        std::copy(colour.cicp.begin(), colour.cicp.end(), answer.cicp);
        answer.imageType = out.imageType;
        answer.gamma = colour.gamma;
        std::copy(colour.chromaticities.begin(), colour.chromaticities.end(), answer.chromaticities);
        const int pixels = out.status == TiOk ? out.pixelFd() : -1;
        if (!sendWithFd(socket, &answer, sizeof(answer), pixels) ||
            !writeAll(socket, out.reason.data(), out.reason.size()) ||
            !writeAll(socket, colour.icc.data(), colour.icc.size()))
            ::_exit(0);
    }
}

// Forks a helper that serves `decode`; its socket goes to `socket`. The helper keeps nothing
// else of this process's open files.
pid_t forkHelper(HelperDecode decode, const std::string& key, int& socket) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(pair[0]);
        ::close(pair[1]);
        return -1;
    }
    if (pid == 0) {
        const int keep = pair[1];
        if (keep > 3) ::close_range(3, unsigned(keep) - 1, 0);
        ::close_range(unsigned(keep) + 1, ~0u, 0);
        serve(keep, decode, key);
    }
    ::close(pair[1]);
    socket = pair[0];
    return pid;
}

// How a helper whose socket has closed ended; one that lives on (a broken one) gets a moment,
// then is killed. False when it could not be waited for.
bool waitForEnd(pid_t pid, int& status) {
    pid_t waited = 0;
    for (int i = 0; i < 100 && waited == 0; ++i) {
        waited = ::waitpid(pid, &status, WNOHANG);
        if (waited == 0) ::usleep(10000);
    }
    if (waited == 0) ::kill(pid, SIGKILL);
    while (waited == 0 || (waited < 0 && errno == EINTR)) waited = ::waitpid(pid, &status, 0);
    return waited == pid;
}

// ---- The spawner's side ----

struct Spare {
    pid_t pid = -1;
    int socket = -1;
    std::uint64_t function = 0;
    std::string key;
};

[[noreturn]] void runSpawner(int socket, pid_t parent) {
    // Ends with the process that started it; its helpers end as their sockets close.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(0);
    std::vector<pid_t> forgotten;
    std::vector<std::string> warmed;
    Spare spare;
    auto forget = [&](pid_t pid, bool kill) {
        if (pid <= 0) return;
        if (kill) ::kill(pid, SIGKILL);
        forgotten.push_back(pid);
    };
    auto dropSpare = [&] {
        if (spare.socket >= 0) ::close(spare.socket);
        forget(spare.pid, true);
        spare = Spare{};
    };
    for (;;) {
        std::erase_if(forgotten, [](pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) != 0; });
        pollfd pfd{socket, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, forgotten.empty() ? -1 : 200);
        if (ready <= 0) continue;
        SpawnerRequest request{};
        bool timedOut = false;
        if (!readAll(socket, &request, sizeof(request), nullptr, 0, &timedOut) || request.keySize > kMaxKey)
            ::_exit(0);
        std::string key(request.keySize, '\0');
        if (!readAll(socket, key.data(), key.size(), nullptr, 0, &timedOut)) ::_exit(0);
        SpawnerReply reply{-1, 0, 0, 0};
        if (request.op == kReap) {
            int status = 0;
            reply.waited = request.pid > 0 && waitForEnd(request.pid, status);
            reply.status = status;
            if (!writeAll(socket, &reply, sizeof(reply))) ::_exit(0);
            continue;
        }
        if (request.op == kForget) {
            forget(request.pid, request.kill != 0);
            continue;
        }
        if ((request.op != kSpawn && request.op != kReady) || request.function == 0) ::_exit(0);
        const auto decode = reinterpret_cast<HelperDecode>(request.function);
        if (spare.pid > 0 && (spare.function != request.function || spare.key != key)) dropSpare();
        if (std::find(warmed.begin(), warmed.end(), key) == warmed.end()) {
            // Loading the decoders once here leaves each helper only its lock-down to do.
            warmUp(decode, key);
            warmed.push_back(key);
        }
        if (spare.pid <= 0) {
            spare.pid = forkHelper(decode, key, spare.socket);
            spare.function = request.function;
            spare.key = key;
        }
        if (request.op == kReady) continue;
        reply.pid = spare.pid;
        const bool sent = sendWithFd(socket, &reply, sizeof(reply), spare.socket);
        if (spare.socket >= 0) ::close(spare.socket);
        if (!sent) forget(spare.pid, true);
        spare = Spare{};
        if (!sent) ::_exit(0);
        // The next helper starts now, off the path of the load that will need it.
        spare.pid = forkHelper(decode, key, spare.socket);
        spare.function = request.function;
        spare.key = key;
    }
}

// ---- The client's side ----

struct Spawner {
    std::mutex mutex;
    int socket = -1;
    pid_t pid = -1;
};

Spawner& spawner() {
    static Spawner s;
    return s;
}

std::atomic<bool> spawnerWanted{true};

// Sends a request; reads a reply (with a descriptor) unless `reply` is null. A spawner that
// fails is given up for good: helpers are forked directly from then on.
bool askSpawner(const SpawnerRequest& request, const std::string& key, SpawnerReply* reply, int* fd) {
    Spawner& s = spawner();
    std::lock_guard guard(s.mutex);
    if (s.socket < 0) return false;
    bool timedOut = false;
    const bool ok = writeAll(s.socket, &request, sizeof(request)) && writeAll(s.socket, key.data(), key.size()) &&
                    (!reply || readAll(s.socket, reply, sizeof(*reply), fd, nowMs() + 60000, &timedOut));
    if (!ok) {
        ::close(s.socket);
        s.socket = -1;
    }
    return ok;
}

thread_local std::vector<std::uint8_t> garbageOnce;
thread_local std::uint64_t answersHere = 0;
thread_local std::uint64_t pixelsReusedHere = 0;

// Whether a memfd of `have` bytes takes a picture of `need`, wasting no more than a quarter of
// itself (the rule of the container's recycled blocks).
bool offeredFits(std::uint64_t have, std::uint64_t need) { return have >= need && have - need <= have / 4; }

bool finite01(double v) { return std::isfinite(v) && v >= 0 && v <= 1; }

}  // namespace

HelperOutput::~HelperOutput() {
    if (mapping_) ::munmap(mapping_, mappedSize_);
    if (pixelFd_ >= 0) ::close(pixelFd_);
    if (offered_ >= 0) ::close(offered_);
}

void HelperOutput::offerPixels(int fd) {
    if (offered_ >= 0) ::close(offered_);
    offered_ = fd;
}

std::uint8_t* HelperOutput::allocatePixels(std::int32_t width, std::int32_t height, Contents contents) {
    if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide || pixelFd_ >= 0) return nullptr;
    const auto size = (CheckedSize::FromSigned(width) * 4 * CheckedSize::FromSigned(height)).value(SIZE_MAX / 2);
    if (!size) return nullptr;
    // The client's memfd, whose pages are there already: no fault clears them again. Writing
    // into a memfd the client gave exposes nothing a helper could not reach before: it made each
    // memfd it answered with and could have kept one to write into later. The client offers one
    // only once no picture shows it.
    struct stat info {};
    if (offered_ >= 0 && ::fstat(offered_, &info) == 0 && info.st_size > 0 &&
        offeredFits(std::uint64_t(info.st_size), *size)) {
        void* map = ::mmap(nullptr, *size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, offered_, 0);
        if (map != MAP_FAILED) {
            if (contents == Contents::zero) std::memset(map, 0, *size);
            pixelFd_ = std::exchange(offered_, -1);
            width_ = width;
            height_ = height;
            mapping_ = map;
            mappedSize_ = *size;
            return static_cast<std::uint8_t*>(map);
        }
    }
    // Sealable: the caller seals it against shrinking before it maps it as the picture.
    const int fd = ::memfd_create("tessary-pixels", MFD_CLOEXEC | MFD_ALLOW_SEALING);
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

SandboxMode DecodeSandboxMode() {
    const char* mode = std::getenv("TESSARY_SANDBOX");
#if defined(__SANITIZE_ADDRESS__)
    if (!mode || !*mode) return SandboxMode::off;
#endif
    if (mode && std::strcmp(mode, "off") == 0) return SandboxMode::off;
    if (mode && std::strcmp(mode, "all") == 0) return SandboxMode::all;
    return SandboxMode::on;
}

bool DecodeHelperWanted() { return !inHelper && DecodeSandboxMode() != SandboxMode::off; }

bool StartDecodeSpawner() {
    Spawner& s = spawner();
    std::lock_guard guard(s.mutex);
    if (s.socket >= 0) return true;
    if (DecodeSandboxMode() == SandboxMode::off || !DecodeSandboxAvailable()) return false;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(pair[0]);
        ::close(pair[1]);
        return false;
    }
    if (pid == 0) {
        const int keep = pair[1];
        if (keep > 3) ::close_range(3, unsigned(keep) - 1, 0);
        ::close_range(unsigned(keep) + 1, ~0u, 0);
        runSpawner(keep, parent);
    }
    ::close(pair[1]);
    s.socket = pair[0];
    s.pid = pid;
    return true;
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

AnswerRead ReadHelperAnswer(int socket, const std::string& format, std::uint64_t seconds, HelperAnswer& answer,
                            SharedPixels* offered) {
    const std::int64_t deadline = nowMs() + std::int64_t(std::min<std::uint64_t>(seconds, 1u << 20)) * 1000;
    answer = HelperAnswer{};
    auto refuse = [&](std::string reason) {
        answer = HelperAnswer{};
        answer.status = TiGenericError;
        answer.reason = std::move(reason);
        return AnswerRead::refused;
    };
    Answer head{};
    int pixels = -1;
    bool timedOut = false;
    const bool got = readAll(socket, &head, sizeof(head), &pixels, deadline, &timedOut);
    struct FdGuard {
        int& fd;
        ~FdGuard() {
            if (fd >= 0) ::close(fd);
        }
    } guard{pixels};
    if (!got) {
        if (timedOut) return refuse(format + " decoder took longer than " + std::to_string(seconds) + " s");
        return AnswerRead::ended;
    }
    const std::string nonsense = format + " decoder answered nonsense";
    if (head.reasonSize > kMaxReason || head.iccSize > kMaxIcc || head.colourKind > HelperColour::kGamma)
        return refuse(nonsense);
    answer.reason.resize(head.reasonSize);
    answer.colour.icc.resize(head.iccSize);
    if (!readAll(socket, answer.reason.data(), head.reasonSize, nullptr, deadline, &timedOut) ||
        !readAll(socket, answer.colour.icc.data(), head.iccSize, nullptr, deadline, &timedOut))
        return refuse(nonsense);
    answer.status = head.status;
    if (head.status == TiOutOfMemory)
        answer.reason = format + " decoder needed more than " + std::to_string(memoryMegabytes()) + " MB";
    else if (head.status != TiOk && head.status != TiUnknownImageFormat && answer.reason.empty())
        answer.reason = format + " decoder failed without saying why";
    if (head.status != TiOk) return AnswerRead::answered;

    HelperColour& colour = answer.colour;
    colour.kind = head.colourKind;
    colour.stated = head.stated != 0;
    std::copy(std::begin(head.cicp), std::end(head.cicp), colour.cicp.begin());
    colour.gamma = head.gamma;
    colour.hasChromaticities = head.hasChromaticities != 0;
    std::copy(std::begin(head.chromaticities), std::end(head.chromaticities), colour.chromaticities.begin());
    if ((colour.kind == HelperColour::kGamma && !(std::isfinite(colour.gamma) && colour.gamma > 0)) ||
        !std::all_of(colour.chromaticities.begin(), colour.chromaticities.end(), finite01))
        return refuse(nonsense);
    answer.alpha = head.alpha != 0;
    answer.imageType = head.imageType;

    if (head.width <= 0 || head.height <= 0 || head.width > kMaxSide || head.height > kMaxSide || pixels < 0)
        return refuse(nonsense);
    // No larger than any picture the core takes: a sparse memfd costs the helper nothing, but
    // mapping it populated would take this process's memory.
    const auto bytes =
        (CheckedSize::FromSigned(head.width) * 4 * CheckedSize::FromSigned(head.height)).value(kMaxImageBytes);
    struct stat info {};
    if (!bytes || ::fstat(pixels, &info) != 0 || info.st_size < 0 ||
        !CheckedSize(*bytes).fitsIn(std::uint64_t(info.st_size)))
        return refuse(nonsense);
    // The memfd offered with the request (the same file: its descriptor is still open here, so
    // its inode cannot have been reused): sealed when it was first adopted, and mapped here ever
    // since, so the picture takes that mapping as it is.
    struct stat kept {};
    if (offered && offered->data && offered->fd >= 0 && ::fstat(offered->fd, &kept) == 0 &&
        kept.st_ino == info.st_ino && kept.st_dev == info.st_dev) {
        const int seals = ::fcntl(pixels, F_GET_SEALS);
        constexpr int kSizeSeals = F_SEAL_SHRINK | F_SEAL_GROW;
        if (seals < 0 || (seals & kSizeSeals) != kSizeSeals || !offeredFits(offered->mapped, *bytes))
            return refuse(nonsense);
        answer.width = head.width;
        answer.height = head.height;
        answer.pixels = AlignedBuffer::AdoptSharedPixels(std::exchange(*offered, SharedPixels{}), *bytes);
        return AnswerRead::answered;
    }
    // Sealed, the memfd cannot be cut short under the mapping by a helper that kept it.
    if (::fcntl(pixels, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) return refuse(nonsense);
    void* map = ::mmap(nullptr, *bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, pixels, 0);
    if (map == MAP_FAILED) return refuse(format + " decoder's picture could not be mapped");
    answer.width = head.width;
    answer.height = head.height;
    // Kept for a later decode when the mapping covers the whole memfd (the fit is then judged on
    // what this process has mapped); else unmapped with the picture.
    if (std::uint64_t(info.st_size) == *bytes)
        answer.pixels = AlignedBuffer::AdoptSharedPixels({map, *bytes, std::exchange(pixels, -1)}, *bytes);
    else
        answer.pixels = AlignedBuffer::AdoptMapping(map, *bytes);
    return AnswerRead::answered;
}

HelperInput::~HelperInput() {
    if (mapping_) ::munmap(mapping_, size_);
    if (offered_ >= 0) ::close(offered_);
}

bool ReadHelperRequest(int socket, HelperInput& input) {
    Request request{};
    int fd = -1, pixels = -1;
    bool timedOut = false;
    const bool got = readAll(socket, &request, sizeof(request), &fd, 0, &timedOut, &pixels);
    struct FdGuard {
        int& fd;
        ~FdGuard() {
            if (fd >= 0) ::close(fd);
        }
    } guard{fd}, pixelsGuard{pixels};
    if (!got) return false;
    input.op = request.op;
    // A second descriptor with a decode is a memfd offered for the pixels.
    if (request.op == kDecodeOp && request.garbage == 0) std::swap(input.offered_, pixels);
    if (request.op != kDecodeOp) {
        AnimationRequest details{};
        if (request.op > kAnimationRewind || !readAll(socket, &details, sizeof(details), nullptr, 0, &timedOut))
            return false;
        input.animationOpen = details.open;
        input.maxCanvasBytes = details.maxCanvasBytes;
    }
    if (request.garbage) {
        if (request.garbage > kMaxGarbage) return false;
        input.garbage.resize(request.garbage);
        return readAll(socket, input.garbage.data(), input.garbage.size(), nullptr, 0, &timedOut);
    }
    // A size the file does not hold leaves the input empty: the decode answers a failure.
    struct stat info {};
    if (fd < 0 || request.size == 0 || ::fstat(fd, &info) != 0 || info.st_size < 0 ||
        std::uint64_t(info.st_size) < request.size || request.size > SIZE_MAX / 2)
        return true;
    void* mapped = ::mmap(nullptr, std::size_t(request.size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapped == MAP_FAILED) return true;
    input.mapping_ = mapped;
    input.size_ = std::size_t(request.size);
    return true;
}

// One helper process and its socket; replaced whole when anything about it goes wrong.
class HelperChannel {
public:
    ~HelperChannel() { stop(false); }

    // `input` is a readable descriptor of at least `size` bytes; `format` names it in reasons.
    std::optional<HelperAnswer> decode(HelperDecode function, const std::string& key, int input,
                                       std::uint64_t size, const std::string& format) {
        if (pid_ > 0 && (function != function_ || key != key_)) stop(false);
        if (pid_ <= 0 && !start(function, key)) return std::nullopt;
        HelperAnswer answer;
        auto fail = [&](std::string reason, bool kill) {
            stop(kill);
            answer.status = TiGenericError;
            answer.reason = std::move(reason);
            // The replacement starts now, while the reason travels back.
            start(function, key);
            return std::optional<HelperAnswer>(std::move(answer));
        };
        std::vector<std::uint8_t> garbage = std::move(garbageOnce);
        garbageOnce.clear();
        // The pixels of a picture that is gone, for the helper to write this one into.
        SharedPixels offered = TakeSharedPixels();
        const bool offering = offered.data != nullptr;
        const Request request{size, std::uint32_t(garbage.size()), 0};
        const bool sent = sendWithFd(socket_, &request, sizeof(request), input, offered.fd) &&
                          writeAll(socket_, garbage.data(), garbage.size());
        if (!sent) {
            ReleaseSharedPixels(offered);
            return fail(format + " decoder could not be reached", true);
        }

        const AnswerRead read = ReadHelperAnswer(socket_, format, timeoutSeconds(), answer, &offered);
        if (offering && !offered.data) ++pixelsReusedHere;
        // Not taken: kept again for the next decode, unless the helper failed (what it left
        // there is no concern of anyone's, but a picture's memory is better given back then).
        if (read == AnswerRead::answered)
            KeepSharedPixels(offered);
        else
            ReleaseSharedPixels(offered);
        switch (read) {
        case AnswerRead::ended:
            return fail(deathReason(format), false);
        case AnswerRead::refused:
            return fail(std::move(answer.reason), true);
        case AnswerRead::answered:
            break;
        }
        ++answersHere;
        return std::optional<HelperAnswer>(std::move(answer));
    }

    // One animation request (`input`, the file, with kAnimationOpen). When the helper fails,
    // `failure` says how and the helper is gone; otherwise the answer, with the canvas mapped
    // when an open succeeded.
    struct AnimationReply {
        std::optional<std::string> failure;
        bool started = true;  // false: no helper could be started here
        AnimationAnswer head{};
        std::string reason;
        void* canvas = nullptr;
        std::size_t canvasBytes = 0;
    };
    AnimationReply animate(HelperDecode function, const std::string& key, std::uint32_t op,
                           const AnimationRequest& details, int input, std::uint64_t size, const std::string& format);
    // Ends the helper (a healthy one ends at its next read).
    void retire() { stop(false); }

private:
    bool start(HelperDecode function, const std::string& key) {
        if (pid_ > 0) return true;
        viaSpawner_ = false;
        if (spawnerWanted.load()) {
            SpawnerRequest request{kSpawn, std::uint32_t(key.size()), reinterpret_cast<std::uint64_t>(function), 0, 0};
            SpawnerReply reply{};
            int socket = -1;
            if (askSpawner(request, key, &reply, &socket)) {
                if (reply.pid > 0 && socket >= 0) {
                    pid_ = reply.pid;
                    socket_ = socket;
                    viaSpawner_ = true;
                } else if (socket >= 0) {
                    ::close(socket);
                }
            }
        }
        if (pid_ <= 0) pid_ = forkHelper(function, key, socket_);
        if (pid_ <= 0) return false;
        function_ = function;
        key_ = key;
        return true;
    }

    // The helper ended without answering: how it ended is the reason.
    std::string deathReason(const std::string& format) {
        const pid_t pid = pid_;
        pid_ = -1;
        ::close(socket_);
        socket_ = -1;
        int status = 0;
        bool waited = false;
        if (viaSpawner_) {
            SpawnerReply reply{};
            waited = askSpawner({kReap, 0, 0, pid, 0}, std::string(), &reply, nullptr) && reply.waited;
            status = reply.status;
        } else {
            waited = waitForEnd(pid, status);
        }
        if (waited && WIFEXITED(status) && WEXITSTATUS(status) == kOutOfMemoryExit)
            return format + " decoder needed more than " + std::to_string(memoryMegabytes()) + " MB";
        if (waited && WIFSIGNALED(status)) {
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
            if (viaSpawner_) {
                // The spawner reaps it; a healthy helper ends at its next read of the closed socket.
                askSpawner({kForget, 0, 0, pid_, kill ? 1 : 0}, std::string(), nullptr, nullptr);
            } else {
                if (kill) ::kill(pid_, SIGKILL);
                while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
                }
            }
        }
        pid_ = -1;
    }

    pid_t pid_ = -1;
    int socket_ = -1;
    bool viaSpawner_ = false;
    HelperDecode function_ = nullptr;
    std::string key_;
};

HelperChannel::AnimationReply HelperChannel::animate(HelperDecode function, const std::string& key, std::uint32_t op,
                                                    const AnimationRequest& details, int input, std::uint64_t size,
                                                    const std::string& format) {
    AnimationReply reply;
    if (pid_ > 0 && (function != function_ || key != key_)) stop(false);
    if (pid_ <= 0 && !start(function, key)) {
        reply.failure = format + " decoder could not be started";
        reply.started = false;
        return reply;
    }
    std::vector<std::uint8_t> garbage = std::move(garbageOnce);
    garbageOnce.clear();
    const Request request{size, std::uint32_t(garbage.size()), op};
    const bool sent = sendWithFd(socket_, &request, sizeof(request), input) &&
                      writeAll(socket_, &details, sizeof(details)) && writeAll(socket_, garbage.data(), garbage.size());
    if (!sent) {
        stop(true);
        reply.failure = format + " decoder could not be reached";
        return reply;
    }
    const std::uint64_t seconds = timeoutSeconds();
    const std::int64_t deadline = nowMs() + std::int64_t(seconds) * 1000;
    AnimationAnswer& head = reply.head;
    int canvas = -1;
    bool timedOut = false;
    const bool got = readAll(socket_, &head, sizeof(head), &canvas, deadline, &timedOut);
    struct FdGuard {
        int& fd;
        ~FdGuard() {
            if (fd >= 0) ::close(fd);
        }
    } guard{canvas};
    if (!got) {
        if (timedOut) {
            stop(true);
            reply.failure = format + " decoder took longer than " + std::to_string(seconds) + " s";
        } else {
            reply.failure = deathReason(format);
        }
        return reply;
    }
    const std::string nonsense = format + " decoder answered nonsense";
    const auto refuse = [&](std::string reason) {
        if (reply.canvas) ::munmap(reply.canvas, reply.canvasBytes);
        reply.canvas = nullptr;
        stop(true);
        reply.failure = std::move(reason);
        return std::move(reply);
    };
    if (head.reasonSize > kMaxReason) return refuse(nonsense);
    reply.reason.resize(head.reasonSize);
    if (!readAll(socket_, reply.reason.data(), head.reasonSize, nullptr, deadline, &timedOut)) return refuse(nonsense);
    ++answersHere;
    if (head.status == TiOutOfMemory)
        reply.reason = format + " decoder needed more than " + std::to_string(memoryMegabytes()) + " MB";
    if (op != kAnimationOpen || head.status != TiOk) return reply;

    if (head.width <= 0 || head.height <= 0 || head.width > kMaxSide || head.height > kMaxSide ||
        head.loopCount < 0 || head.frameCount < 0 || canvas < 0)
        return refuse(nonsense);
    const auto bytes =
        (CheckedSize::FromSigned(head.width) * 4 * CheckedSize::FromSigned(head.height)).value(SIZE_MAX / 2);
    struct stat info {};
    if (!bytes || !CheckedSize(*bytes).fitsIn(details.maxCanvasBytes ? details.maxCanvasBytes : UINT64_MAX) ||
        ::fstat(canvas, &info) != 0 || info.st_size < 0 || !CheckedSize(*bytes).fitsIn(std::uint64_t(info.st_size)))
        return refuse(nonsense);
    // Sealed, the memfd cannot be cut short under the mapping; the helper keeps writing frames.
    if (::fcntl(canvas, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) return refuse(nonsense);
    void* map = ::mmap(nullptr, *bytes, PROT_READ, MAP_SHARED, canvas, 0);
    if (map == MAP_FAILED) return refuse(format + " decoder's canvas could not be mapped");
    reply.canvas = map;
    reply.canvasBytes = *bytes;
    return reply;
}

namespace {
bool helperCanRun() {
    if (!DecodeHelperWanted()) return false;
    if (!DecodeSandboxAvailable()) {
        static const bool told = [] {
            std::fputs("tessary: no system call filter here; decoding in process\n", stderr);
            return true;
        }();
        (void)told;
        return false;
    }
    return true;
}

HelperChannel* channelHere() {
    if (!helperCanRun()) return nullptr;
    thread_local HelperChannel channel;
    return &channel;
}
}  // namespace

void ReadyDecodeHelper(HelperDecode decode, const std::string& key) {
    if (!DecodeHelperWanted() || !spawnerWanted.load()) return;
    askSpawner({kReady, std::uint32_t(key.size()), reinterpret_cast<std::uint64_t>(decode), 0, 0}, key, nullptr,
               nullptr);
}

std::optional<HelperAnswer> DecodeInHelper(HelperDecode decode, const std::string& key,
                                           std::span<const std::uint8_t> bytes) {
    HelperChannel* channel = channelHere();
    if (!channel) return std::nullopt;
    const int input = ::memfd_create("tessary-input", MFD_CLOEXEC);
    if (input < 0) return std::nullopt;
    const bool written = ::ftruncate(input, off_t(bytes.size())) == 0 &&
                         ::pwrite(input, bytes.data(), bytes.size(), 0) == ssize_t(bytes.size());
    std::optional<HelperAnswer> answer;
    if (written) answer = channel->decode(decode, key, input, bytes.size(), FormatNameOf(bytes));
    ::close(input);
    return answer;
}

std::optional<HelperAnswer> DecodeFileInHelper(HelperDecode decode, const std::string& key, int fd) {
    HelperChannel* channel = channelHere();
    if (!channel) return std::nullopt;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0) return std::nullopt;
    std::uint8_t first[256];
    const ssize_t n = ::pread(fd, first, sizeof(first), 0);
    if (n <= 0) return std::nullopt;
    return channel->decode(decode, key, fd, std::uint64_t(info.st_size), FormatNameOf({first, std::size_t(n)}));
}

HelperAnimationSession::HelperAnimationSession() : channel_(std::make_unique<HelperChannel>()) {}

HelperAnimationSession::~HelperAnimationSession() {
    if (canvas_) ::munmap(const_cast<std::uint8_t*>(canvas_), canvasBytes_);
    channel_.reset();
    if (input_ >= 0) ::close(input_);
}

std::unique_ptr<HelperAnimationSession> HelperAnimationSession::Open(HelperDecode decode, HelperAnimationOpen open,
                                                                     const std::string& key,
                                                                     std::span<const std::uint8_t> bytes,
                                                                     std::uint64_t maxCanvasBytes) {
    if (!helperCanRun() || bytes.empty()) return nullptr;
    std::unique_ptr<HelperAnimationSession> session(new HelperAnimationSession());
    session->input_ = ::memfd_create("tessary-input", MFD_CLOEXEC);
    if (session->input_ < 0 || ::ftruncate(session->input_, off_t(bytes.size())) != 0 ||
        ::pwrite(session->input_, bytes.data(), bytes.size(), 0) != ssize_t(bytes.size()))
        return nullptr;
    session->decode_ = decode;
    session->open_ = open;
    session->key_ = key;
    session->format_ = FormatNameOf(bytes);
    session->inputSize_ = bytes.size();
    session->maxCanvasBytes_ = maxCanvasBytes;
    std::int32_t unused = 0;
    // No helper at all: the caller opens in process, as a still picture's decode does.
    if (!session->request(kAnimationOpen, unused) && !session->started_) return nullptr;
    return session;
}

bool HelperAnimationSession::request(std::uint32_t op, std::int32_t& delayMs) {
    if (over_) return false;
    const AnimationRequest details{reinterpret_cast<std::uint64_t>(open_), maxCanvasBytes_};
    const int input = op == kAnimationOpen ? input_ : -1;
    HelperChannel::AnimationReply reply = channel_->animate(decode_, key_, op, details, input, inputSize_, format_);
    if (reply.failure) {
        started_ = reply.started;
        over_ = true;
        status_ = TiGenericError;
        reason_ = std::move(*reply.failure);
        return false;
    }
    status_ = reply.head.status;
    reason_ = std::move(reply.reason);
    if (status_ != TiOk) {
        // What the library holds after a failure is not to be trusted: a pass after it starts afresh.
        over_ = true;
        return false;
    }
    if (op == kAnimationOpen) {
        const HelperAnimationInfo opened{reply.head.width, reply.head.height, reply.head.loopCount,
                                         reply.head.frameCount};
        // Opened again in a fresh helper: the same animation, or none.
        if (canvas_ && (opened.width != info_.width || opened.height != info_.height)) {
            ::munmap(reply.canvas, reply.canvasBytes);
            over_ = true;
            status_ = TiGenericError;
            reason_ = format_ + " decoder answered nonsense";
            return false;
        }
        if (canvas_) ::munmap(const_cast<std::uint8_t*>(canvas_), canvasBytes_);
        canvas_ = static_cast<const std::uint8_t*>(reply.canvas);
        canvasBytes_ = reply.canvasBytes;
        info_ = opened;
    }
    delayMs = reply.head.delayMs;
    return true;
}

bool HelperAnimationSession::next(std::uint32_t* canvas, std::int32_t& delayMs) {
    if (!request(kAnimationNext, delayMs)) return false;
    std::memcpy(canvas, canvas_, canvasBytes_);
    return true;
}

bool HelperAnimationSession::rewind() {
    std::int32_t unused = 0;
    // A pass starts in a fresh helper, which opens the file afresh, after a helper failed (the
    // frames before the failure play on).
    if (over_) {
        channel_->retire();
        over_ = false;
        return request(kAnimationOpen, unused);
    }
    return request(kAnimationRewind, unused);
}

namespace testing {
void AnswerGarbageOnce(std::vector<std::uint8_t> bytes) { garbageOnce = std::move(bytes); }
std::size_t AnswerHeadSize() { return sizeof(Answer); }
std::size_t AnimationAnswerHeadSize() { return sizeof(AnimationAnswer); }
std::uint64_t AnswersHere() { return answersHere; }
std::uint64_t PixelsReusedHere() { return pixelsReusedHere; }
void UseSpawner(bool use) { spawnerWanted = use; }
bool SpawnerRunning() {
    Spawner& s = spawner();
    std::lock_guard guard(s.mutex);
    return s.socket >= 0;
}
}  // namespace testing

}  // namespace tessary::platform
