// Replacing a file on disk without ever losing what it held: the one way every save writes a
// file (the container's saves, the encoders' file forms, the tool and the imaging module).
//
// The new content goes into a fresh file beside the target (same folder, created exclusively
// under a unique name), is flushed, takes the target's permission bits (and owner and group
// where the process may set them) and is then renamed over the target. Until that rename the
// target is untouched; after any failure the temporary file is removed and the target is left
// byte for byte as it was. A symbolic link is followed: the file it points to is replaced (and
// created when the link dangles), the link stays.
//
// A target with more than one hard link loses the link: the name written now names the new
// file, the other names keep the old content. Writing such a file in place could leave it
// half-written (a full disc, a crash), and this helper never risks that.
//
// Built into the core and into the imaging module alike, so it depends on the C library only.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "base/file_io.h"

namespace tessary::platform {

// Whether a target the process may not write to (a read-only file) may still be replaced. The
// container's PNG, JPEG and TGA saves replace it, as they always did; everything else refuses.
enum class ReadOnlyTarget { Refuse, Replace };

// `fill` writes the whole new content to the descriptor it is given (positioned at 0) and
// answers whether it succeeded. False, with the reason in `reason` when asked for, when the
// target is not a regular file, is read-only and `readOnly` says Refuse, its folder does not
// admit a new file, or `fill` or any later step fails.
bool ReplaceFile(const std::string& path, const std::function<bool(int fd)>& fill,
                 ReadOnlyTarget readOnly = ReadOnlyTarget::Refuse, std::string* reason = nullptr);
bool ReplaceFile(const std::string& path, std::span<const std::uint8_t> bytes,
                 ReadOnlyTarget readOnly = ReadOnlyTarget::Refuse, std::string* reason = nullptr);

}  // namespace tessary::platform
