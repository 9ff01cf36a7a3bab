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
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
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

    // Premultiplied BGRA rows in the container's order (bottom row first), width * 4 bytes
    // each, in a memfd that the caller adopts as the picture's buffer; null when the size is
    // refused or memory runs out. Zeroed unless `contents` says the caller writes every byte:
    // the memfd the client offered, when it fits, still holds a picture it showed before.
    std::uint8_t* allocatePixels(std::int32_t width, std::int32_t height, Contents contents = Contents::zero);
    // A memfd of the client's to write the pixels into when it fits (taken over).
    void offerPixels(int fd);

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
    int offered_ = -1;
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
// Has the spawner load `decode`'s decoders and fork a helper now, without waiting for it: called
// right after the spawner starts, the work runs beside the program's own start-up instead of
// before its first picture.
void ReadyDecodeHelper(HelperDecode decode, const std::string& key);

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
// most `seconds`; `format` names the decoder in reasons. `offered`: the pixels whose memfd went
// with the request; when the answer's pixels are in that memfd, the answer takes them over (their
// mapping as it is) and `offered` is left empty.
AnswerRead ReadHelperAnswer(int socket, const std::string& format, std::uint64_t seconds, HelperAnswer& answer,
                            SharedPixels* offered = nullptr);

// One request as the helper reads it: the input file mapped when it holds the bytes the
// request names (else empty: that decode fails), or the test hook's bytes to answer instead.
class HelperInput {
public:
    HelperInput() = default;
    ~HelperInput();
    HelperInput(const HelperInput&) = delete;
    HelperInput& operator=(const HelperInput&) = delete;

    const std::uint8_t* data() const { return static_cast<const std::uint8_t*>(mapping_); }
    // The memfd the client offered for the pixels (a second descriptor with a decode request);
    // -1 when none. The caller takes it over.
    int takeOfferedPixels() { return std::exchange(offered_, -1); }
    std::size_t size() const { return size_; }
    std::vector<std::uint8_t> garbage;
    // 0: decode the picture; else a moving picture's request, with the opening function and the
    // canvas budget when it opens one.
    std::uint32_t op = 0;
    std::uint64_t animationOpen = 0, maxCanvasBytes = 0;

private:
    friend bool ReadHelperRequest(int socket, HelperInput& input);
    void* mapping_ = nullptr;
    std::size_t size_ = 0;
    int offered_ = -1;
};
// False when the client is gone or its request breaks the protocol (the helper then ends).
bool ReadHelperRequest(int socket, HelperInput& input);

// The format a reason names, from the file's first bytes ("TIFF", "WebP", … or "image").
std::string FormatNameOf(std::span<const std::uint8_t> bytes);

// ---- Moving pictures: a session the helper keeps between requests ----

struct HelperAnimationInfo {
    std::int32_t width = 0, height = 0;  // the canvas
    std::int32_t loopCount = 0;          // 0: forever
    std::int32_t frameCount = 0;
};

// An animation opened in the helper (lives there only).
class HelperAnimation {
public:
    virtual ~HelperAnimation() = default;
    // Composes the next frame onto `canvas` (top-down BGRA, the canvas's size, width * 4 bytes a
    // row); a TiStatus, with `reason` when not TiOk.
    virtual int next(std::uint8_t* canvas, std::int32_t& delayMs, std::string& reason) = 0;
    virtual int rewind(std::string& reason) = 0;
};
// Runs in the helper: opens the bytes (copying them) or gives a status and reason. The same rule
// as for HelperDecode holds for where the function lives.
using HelperAnimationOpen = std::unique_ptr<HelperAnimation> (*)(const std::string& key, const std::uint8_t* data,
                                                                std::size_t size, std::uint64_t maxCanvasBytes,
                                                                HelperAnimationInfo& info, int& status,
                                                                std::string& reason);

class HelperChannel;

// The client's end: one helper of its own for the animation's life, so that a helper that fails
// ends this animation and nothing else. The canvas comes back in a memfd the helper writes each
// frame into; each frame is copied out of it.
class HelperAnimationSession {
public:
    // Nothing when no helper can run here (the caller opens in process); otherwise a session
    // whose status() says whether the animation opened.
    static std::unique_ptr<HelperAnimationSession> Open(HelperDecode decode, HelperAnimationOpen open,
                                                        const std::string& key, std::span<const std::uint8_t> bytes,
                                                        std::uint64_t maxCanvasBytes);
    ~HelperAnimationSession();
    HelperAnimationSession(const HelperAnimationSession&) = delete;
    HelperAnimationSession& operator=(const HelperAnimationSession&) = delete;

    int status() const { return status_; }  // TiStatus of the last request
    // Why the last request failed (the library's words, or how the helper ended).
    const std::string& reason() const { return reason_; }
    const HelperAnimationInfo& info() const { return info_; }

    // The next frame's canvas copied into `canvas` (width * height top-down words). False, with
    // a reason, when it does not decode or the helper failed.
    bool next(std::uint32_t* canvas, std::int32_t& delayMs);
    // Back to the first frame; after a failed helper, in a fresh one.
    bool rewind();

private:
    HelperAnimationSession();
    bool request(std::uint32_t op, std::int32_t& delayMs);
    bool attachCanvas(int fd);

    std::unique_ptr<HelperChannel> channel_;
    HelperDecode decode_ = nullptr;
    HelperAnimationOpen open_ = nullptr;
    std::string key_, format_;
    int input_ = -1;  // the file's bytes, kept to open again in a fresh helper
    std::uint64_t inputSize_ = 0, maxCanvasBytes_ = 0;
    HelperAnimationInfo info_;
    int status_ = 1;
    std::string reason_;
    bool over_ = false;
    bool started_ = true;
    const std::uint8_t* canvas_ = nullptr;
    std::size_t canvasBytes_ = 0;
};

namespace testing {
// The next answer of this thread's helper is replaced by `bytes` (a helper answering garbage).
void AnswerGarbageOnce(std::vector<std::uint8_t> bytes);
// Bytes in an answer's fixed part.
std::size_t AnswerHeadSize();
// The same for an animation's answer.
std::size_t AnimationAnswerHeadSize();
// Whether new helpers come from the spawner (when one runs) or are forked directly.
void UseSpawner(bool use);
bool SpawnerRunning();
// Answers this thread's helpers have given so far (whatever they said).
std::uint64_t AnswersHere();
// Of those, the ones whose pixels came back in the memfd offered with the request.
std::uint64_t PixelsReusedHere();
}  // namespace testing

}  // namespace tessary::platform
