// Decoding in a helper process: the imaging module's decoders run in a child forked from this
// process (which has the module loaded already), one per thread that decodes, reused until it
// fails. A crash, a hang or a runaway allocation in a third-party decoder becomes a reason for
// that load; the helper is replaced and the next load goes on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tessary::platform {

// What the decode function in the helper fills in.
class HelperOutput {
public:
    HelperOutput() = default;
    ~HelperOutput();
    HelperOutput(const HelperOutput&) = delete;
    HelperOutput& operator=(const HelperOutput&) = delete;

    // Zeroed premultiplied BGRA rows, top row first, width * 4 bytes each, in a memfd that
    // goes back to the caller; null when the size is refused or memory runs out.
    std::uint8_t* allocatePixels(std::int32_t width, std::int32_t height);

    int status = 1;  // TiStatus
    std::string reason;
    std::vector<std::uint8_t> icc;

    int pixelFd() const { return pixelFd_; }
    std::int32_t width() const { return width_; }
    std::int32_t height() const { return height_; }

private:
    int pixelFd_ = -1;
    std::int32_t width_ = 0, height_ = 0;
    void* mapping_ = nullptr;
    std::size_t mappedSize_ = 0;
};

// Runs in the helper; `context` is what the caller passed (inherited by the fork).
using HelperDecode = void (*)(const void* context, const std::uint8_t* data, std::size_t size, HelperOutput& out);

struct HelperAnswer {
    HelperAnswer() = default;
    ~HelperAnswer();
    HelperAnswer(HelperAnswer&& other) noexcept;
    HelperAnswer& operator=(HelperAnswer&&) = delete;

    int status = 1;  // TiStatus; not TiOk when the helper failed (reason says how)
    std::string reason;
    std::int32_t width = 0, height = 0;
    std::vector<std::uint8_t> icc;
    // Top row first, width * 4 bytes per row; mapped read-only from the helper's memfd.
    const std::uint8_t* pixels = nullptr;

private:
    friend class HelperChannel;
    void* mapping_ = nullptr;
    std::size_t mappedSize_ = 0;
};

// TESSARY_SANDBOX=on: decode in the helper; otherwise (and with `off`) in this process.
bool DecodeHelperWanted();

// Decodes `bytes` with `decode` in this thread's helper. Nothing when no helper can run here
// (the caller decodes in process); a failed helper answers a status other than TiOk and a reason.
// A helper serves one decode function and context; another pair replaces it.
std::optional<HelperAnswer> DecodeInHelper(HelperDecode decode, const void* context,
                                           std::span<const std::uint8_t> bytes);

// The format a reason names, from the file's first bytes ("TIFF", "WebP", … or "image").
std::string FormatNameOf(std::span<const std::uint8_t> bytes);

namespace testing {
// The next answer of this thread's helper is replaced by `bytes` (a helper answering garbage).
void AnswerGarbageOnce(std::vector<std::uint8_t> bytes);
}  // namespace testing

}  // namespace tessary::platform
