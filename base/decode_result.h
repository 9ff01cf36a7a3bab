// What a decoder or picture loader answers: the bytes are not its format, it decoded them, or it
// failed, and why. The container turns this into its Boolean and its reason in one place.
#pragma once

#include <string>
#include <utility>

namespace tessary {

struct DecodeResult {
    enum class Kind { NotMine, Decoded, Failed };

    Kind kind = Kind::NotMine;
    // Why no picture resulted, in words a user can act on ("damaged PNG: CRC mismatch in IDAT");
    // empty after a decode and when nothing more is known. A decoder may decline bytes that began
    // like its format and then broke its rules: NotMine with a reason, so that the search goes on
    // and the reason still stands when nothing else reads them.
    std::string reason;
    // A message for the user, apart from the reason (an error of the zlib call bridge); any kind.
    std::string report;
    // What a decode may carry besides pixels (a colour profile, frames) goes here; none yet.
    struct Extras {};
    Extras extras;

    static DecodeResult NotMine(std::string reason = {}) { return Of(Kind::NotMine, std::move(reason)); }
    static DecodeResult Decoded() { return Of(Kind::Decoded, {}); }
    static DecodeResult Failed(std::string reason = {}) { return Of(Kind::Failed, std::move(reason)); }

    bool decoded() const { return kind == Kind::Decoded; }
    // True when the decoder owns the answer: the search among decoders ends here.
    bool claimed() const { return kind != Kind::NotMine; }

private:
    static DecodeResult Of(Kind kind, std::string reason) {
        DecodeResult result;
        result.kind = kind;
        result.reason = std::move(reason);
        return result;
    }
};

}  // namespace tessary
