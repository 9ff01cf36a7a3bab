// Decoding in a helper process: third-party decoders run in a locked-down child, one per thread
// that decodes, reused until it fails. A crash, a hang or a runaway allocation becomes a reason
// for that load; the helper is replaced and the next load goes on.
//
// Helpers come from a spawner forked at the start of main(), before any thread exists (a fork
// of a threaded process may inherit a lock some other thread held). The spawner loads and warms
// the decoders once, forks each helper, keeps one spare ready and reaps them, so it is also the
// one that knows how a helper ended. Without a spawner (library users, most tests) helpers are
// forked from the calling process, as before.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/aligned_buffer.h"

namespace tessary::platform {

// What a picture's numbers mean, as it travels between the processes.
struct HelperColour {
    enum Kind : std::uint8_t { kSrgb, kIcc, kCicp, kGamma };
    std::uint8_t kind = kSrgb;
    bool stated = false;
    std::array<std::uint8_t, 4> cicp{1, 13, 0, 1};  // primaries, transfer, matrix, full range
    double gamma = 0;
    bool hasChromaticities = false;
    std::array<double, 8> chromaticities{};  // white x, y, then red, green, blue x, y
    std::vector<std::uint8_t> icc;
};

// What the decode function in the helper fills in.
class HelperOutput {
public:
    HelperOutput() = default;
    ~HelperOutput();
    HelperOutput(const HelperOutput&) = delete;
    HelperOutput& operator=(const HelperOutput&) = delete;

    // Zeroed premultiplied BGRA rows in the container's order (bottom row first), width * 4
    // bytes each, in a memfd that the caller adopts as the picture's buffer; null when the size
    // is refused or memory runs out.
    std::uint8_t* allocatePixels(std::int32_t width, std::int32_t height);

    int status = 1;  // TiStatus
    std::string reason;
    HelperColour colour;
    bool alpha = false;
    std::int32_t imageType = 0;  // 0: the caller's own

    int pixelFd() const { return pixelFd_; }
    std::int32_t width() const { return width_; }
    std::int32_t height() const { return height_; }

private:
    int pixelFd_ = -1;
    std::int32_t width_ = 0, height_ = 0;
    void* mapping_ = nullptr;
    std::size_t mappedSize_ = 0;
};

// Runs in the helper (and, to warm up, in the spawner). `key` names what to decode with (the
// module's path, the core's options); it is all the helper knows of the caller. The function
// must belong to the executable or a library loaded before the spawner started.
using HelperDecode = void (*)(const std::string& key, const std::uint8_t* data, std::size_t size, HelperOutput& out);

struct HelperAnswer {
    int status = 1;  // TiStatus; not TiOk when the helper failed (reason says how)
    std::string reason;
    std::int32_t width = 0, height = 0;
    HelperColour colour;
    bool alpha = false;
    std::int32_t imageType = 0;
    // width * height * 4 bytes, bottom row first, mapped read-write from the helper's memfd
    // (sealed against shrinking); empty unless status is TiOk.
    AlignedBuffer pixels;
};

enum class SandboxMode { off, on, all };
// TESSARY_SANDBOX: unset or `on` decodes through the imaging library in the helper, `all` also
// the core's own decoders, `off` everything in this process. Off in an AddressSanitizer build,
// whose shadow memory the helper's address-space limit leaves no room for, unless asked for.
SandboxMode DecodeSandboxMode();
// The mode is not off and this is not a helper already.
bool DecodeHelperWanted();

// Forks the spawner; call first thing in main(), before any thread starts. False when it
// could not be started (helpers are then forked directly).
bool StartDecodeSpawner();

// Decodes `bytes` with `decode` in this thread's helper. Nothing when no helper can run here
// (the caller decodes in process); a failed helper answers a status other than TiOk and a reason.
std::optional<HelperAnswer> DecodeInHelper(HelperDecode decode, const std::string& key,
                                           std::span<const std::uint8_t> bytes);
// The same for an open file, which the helper reads itself (the file is not copied).
std::optional<HelperAnswer> DecodeFileInHelper(HelperDecode decode, const std::string& key, int fd);

// Both ends' reading of the protocol, apart from the processes: the fuzzer feeds them what a
// broken or hostile peer could send.
//
// How reading a helper's answer ended. `answered`: a picture whose mapping covers
// width * height * 4 bytes, or the helper's own failure and reason. `refused`: nonsense or too
// late; the status is not TiOk and the reason says which. `ended`: nothing came; how the helper
// ended is the reason, which only its parent can tell.
enum class AnswerRead { answered, refused, ended };
// Reads one answer from a helper's `socket` (its pixels in a memfd passed with it), waiting at
// most `seconds`; `format` names the decoder in reasons.
AnswerRead ReadHelperAnswer(int socket, const std::string& format, std::uint64_t seconds, HelperAnswer& answer);

// One request as the helper reads it: the input file mapped when it holds the bytes the
// request names (else empty: that decode fails), or the test hook's bytes to answer instead.
class HelperInput {
public:
    HelperInput() = default;
    ~HelperInput();
    HelperInput(const HelperInput&) = delete;
    HelperInput& operator=(const HelperInput&) = delete;

    const std::uint8_t* data() const { return static_cast<const std::uint8_t*>(mapping_); }
    std::size_t size() const { return size_; }
    std::vector<std::uint8_t> garbage;

private:
    friend bool ReadHelperRequest(int socket, HelperInput& input);
    void* mapping_ = nullptr;
    std::size_t size_ = 0;
};
// False when the client is gone or its request breaks the protocol (the helper then ends).
bool ReadHelperRequest(int socket, HelperInput& input);

// The format a reason names, from the file's first bytes ("TIFF", "WebP", … or "image").
std::string FormatNameOf(std::span<const std::uint8_t> bytes);

namespace testing {
// The next answer of this thread's helper is replaced by `bytes` (a helper answering garbage).
void AnswerGarbageOnce(std::vector<std::uint8_t> bytes);
// Bytes in an answer's fixed part.
std::size_t AnswerHeadSize();
// Whether new helpers come from the spawner (when one runs) or are forked directly.
void UseSpawner(bool use);
bool SpawnerRunning();
// Answers this thread's helpers have given so far (whatever they said).
std::uint64_t AnswersHere();
}  // namespace testing

}  // namespace tessary::platform
