// Colour conversion between descriptions, through lcms2. The one entry point for turning
// pixels from what a file means into what a display (or sRGB) needs is ConvertColours; a faster
// path for matrix-and-curve profiles can sit behind it without its callers knowing.
//
// Transforms are made once per (source, destination) pair and kept (a few pairs, the most
// recently used), so a step through pictures with the same profile costs only the pixels.
// Pairs that describe the same colours are never converted: an untagged picture on an sRGB
// display costs nothing.
//
// HDR transfers (CICP PQ and HLG) are mapped to SDR by one tone curve, per channel, before the
// primaries are converted: PQ is decoded to nits (HLG through its inverse OETF and the BT.2100
// system gamma 1.2 at a 1000-nit peak), divided by the 203-nit reference white, then compressed
// by the extended Reinhard curve L (1 + L / W^2) / (1 + L) with W = 1000 / 203, so that
// reference white stays below 1 and a 1000-nit highlight reaches 1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "imaging/colour/colour_description.h"

namespace tessary {
class c32bppDIB;
}

namespace tessary::colour {

// Profiles larger than this are not taken from any file (the largest real ones are a few MB).
constexpr std::size_t kMaxProfileBytes = 16u << 20;

// Why lcms2 or the structure checks refuse the profile, or nothing when it can be used for RGB
// pictures (an RGB or grey input profile).
std::optional<std::string> IccProblem(std::span<const std::uint8_t> profile);
// An ICC description whose profile lcms2 accepts, or sRGB with the reason it was not taken.
ColourDescription Checked(ColourDescription description);

enum class AlphaLayout : std::uint8_t {
    Premultiplied,  // the container's pixels with alpha
    Ignored,        // the alpha byte means nothing (opaque pictures) and is left as it is
};

// Converts width x height B, G, R, A pixels, rows `stride` bytes apart, from one description's
// colours to another's (perceptual intent). False when no transform can be made (the pixels are
// left as they are); true, touching nothing, when both describe the same colours.
bool ConvertColours(std::uint8_t* pixels, int width, int height, std::ptrdiff_t stride,
                    const ColourDescription& from, const ColourDescription& to,
                    AlphaLayout alpha = AlphaLayout::Premultiplied);

// The description as ICC profile bytes: an ICC description's own, else a profile made for it
// (for writing into files that hold only profiles). Empty for sRGB or when none can be made.
std::vector<std::uint8_t> IccBytesOf(const ColourDescription& description);

// The container's pixels converted from its description to `to`, which becomes its description.
bool ConvertContainer(c32bppDIB& picture, const ColourDescription& to);

// The display's colours: the file TESSARY_DISPLAY_PROFILE names when set, else what the window
// system said last (SetWindowSystemProfile), else sRGB. Read under a lock: any thread may ask.
ColourDescription DisplayColours();
// The window system's display profile; empty bytes: it has none. A profile that cannot be used
// counts as none. Answers whether what DisplayColours() gives changed.
bool SetWindowSystemProfile(std::span<const std::uint8_t> profile);

// For measurements and tests: transforms made since the process started.
std::uint64_t TransformsMade();

}  // namespace tessary::colour
