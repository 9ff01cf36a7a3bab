// tessary-thumbnailer [-s SIZE] INPUT OUTPUT: a PNG preview for file managers, no wider or taller
// than SIZE (default 256), shrunk as the viewer shrinks. Metafiles are drawn at the resolution
// that makes them just reach SIZE, so that their previews fill it; other pictures are never
// enlarged.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "formats/png/png_writer.h"
#include "imaging/c32bppDIB.h"
#include "imaging/file_helpers.h"
#include "imaging/picture_area.h"
#include "platform/metafile/metafile.h"
#include "platform/picture.h"

namespace {

using tessary::c32bppDIB;

constexpr long kMaxSize = 4096;
// Previews are small; a larger file is no picture a file manager should wait for.
constexpr std::size_t kMaxFileBytes = std::size_t(1) << 30;

int fail(const std::string& file, const std::string& reason) {
    std::fprintf(stderr, "tessary-thumbnailer: %s: %s\n", file.c_str(), reason.c_str());
    return 1;
}

int usage() {
    std::fputs("usage: tessary-thumbnailer [-s SIZE] INPUT OUTPUT   (SIZE 1...4096, default 256)\n", stderr);
    return 2;
}

bool readFile(const std::string& name, std::vector<std::uint8_t>& bytes, std::string& reason) {
    const int fd = tessary::OpenFileHandle(name, true);
    if (fd < 0) {
        reason = "cannot be read";
        return false;
    }
    const std::int64_t size = tessary::FileSizeOf(fd);
    bool ok = size >= 0 && std::uint64_t(size) <= kMaxFileBytes;
    if (!ok) reason = size < 0 ? "cannot be read" : "file too large for a preview";
    if (ok && !tessary::ReadWholeFile(fd, std::size_t(size), bytes)) {
        reason = "cannot be read";
        ok = false;
    }
    ::close(fd);
    return ok;
}

// The resolution at which the metafile's longer side is at least `size` pixels.
int metafileResolution(std::span<const std::uint8_t> bytes, long size) {
    tessary::platform::MetafileFrame frame;
    if (!tessary::platform::ReadMetafileFrame(bytes, frame)) return 0;
    const double longer = std::max(std::abs(double(frame.widthHimetric)), std::abs(double(frame.heightHimetric)));
    if (longer <= 0) return 0;
    const double dpi = std::ceil(double(size) * 2540.0 / longer);
    return int(std::clamp(dpi, double(tessary::platform::kMinMetafileResolution),
                          double(tessary::platform::kMaxMetafileResolution)));
}

// A path as it is, or a local file:// URI's path with its escapes decoded.
std::string localPath(const std::string& name) {
    if (!name.starts_with("file:///")) return name;
    std::string path;
    for (std::size_t i = 7; i < name.size(); ++i) {
        if (name[i] == '%' && i + 2 < name.size() && std::isxdigit(static_cast<unsigned char>(name[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(name[i + 2]))) {
            path += char(std::stoi(name.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            path += name[i];
        }
    }
    return path;
}

}  // namespace

int main(int argc, char** argv) {
    long size = 256;
    std::vector<std::string> names;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "-s" || arg == "--size") {
            if (i + 1 >= argc) return usage();
            char* end = nullptr;
            size = std::strtol(argv[++i], &end, 10);
            if (!end || *end != '\0' || end == argv[i] || size < 1 || size > kMaxSize) return usage();
        } else if (arg == "-h" || arg == "--help") {
            std::fputs("usage: tessary-thumbnailer [-s SIZE] INPUT OUTPUT   (SIZE 1...4096, default 256)\n", stdout);
            return 0;
        } else {
            names.emplace_back(arg);
        }
    }
    if (names.size() != 2) return usage();
    const std::string input = localPath(names[0]);

    std::vector<std::uint8_t> bytes;
    std::string reason;
    if (!readFile(input, bytes, reason)) return fail(input, reason);
    if (const int dpi = metafileResolution(bytes, size); dpi != 0) tessary::platform::SetMetafileResolution(dpi);

    c32bppDIB picture;
    if (!picture.LoadPicture_Stream(bytes)) return fail(input, picture.LastLoadError());
    std::unique_ptr<c32bppDIB> fitted = tessary::FitToArea(picture, std::int32_t(size), std::int32_t(size));
    c32bppDIB& preview = fitted ? *fitted : picture;

    std::vector<std::uint8_t> png;
    const bool encoded = preview.isZlibEnabled() ? tessary::cPNGwriter().WritePNG(preview, {}, png)
                                                 : preview.SaveToStream_PNG(png);
    if (!encoded) return fail(names[1], "could not be written");
    if (!tessary::platform::ReplaceFile(names[1], png, tessary::platform::ReadOnlyTarget::Replace, &reason))
        return fail(names[1], reason);
    return 0;
}
