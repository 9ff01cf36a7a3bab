// Loading: files, byte arrays, resources, picture objects, handles, the clipboard; the
// format detector that offers the bytes to each decoder in turn.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <span>

#include "formats/bmp/bmp_parser.h"
#include "formats/decoders.h"
#include "imaging/c32bppDIB.h"
#include "imaging/file_helpers.h"
#include "module/tessary_imaging.h"
#include "platform/decode_helper.h"
#include "platform/gdiplus.h"
#include "base/load_cancel.h"
#include "base/load_error.h"
#include "platform/resources.h"
#include "platform/user_interface.h"

namespace tessary {

namespace {

// Offered in this order after the PNG decoder declined; the first that answers true ends the search.
constexpr FormatDecoder kFormatDecoders[] = {
    DecodeGif,
    DecodeIcon,
    DecodeBitmap,
};

// Offered only when neither the decoders above nor the imaging library produced a picture:
// these formats have no signature to recognise them by.
constexpr FormatDecoder kLastResortDecoders[] = {
    DecodeTga,
};

// The core's whole load as a helper runs it (TESSARY_SANDBOX=all): `key` carries the icon
// size and depth asked for; the picture goes back in the container's own row order.
void decodeCoreInHelper(const std::string& key, const std::uint8_t* data, std::size_t size,
                        platform::HelperOutput& out) {
    std::int32_t cx = 0, cy = 0, depth = 32;
    if (std::sscanf(key.c_str(), "core %d %d %d", &cx, &cy, &depth) != 3 || size == 0) {
        out.status = TiGenericError;
        return;
    }
    std::vector<std::uint8_t> bytes(data, data + size);
    c32bppDIB picture;
    if (!picture.LoadPicture_Stream(bytes, cx, cy, 0, 0, false, depth) || !picture.Handle()) {
        out.status = TiGenericError;
        out.reason = picture.LastLoadError();
        return;
    }
    std::uint8_t* pixels = out.allocatePixels(picture.Width(), picture.Height(), platform::Contents::unspecified);
    if (!pixels) {
        out.status = TiOutOfMemory;
        return;
    }
    std::memcpy(pixels, picture.BitsPointer(), std::size_t(picture.scanWidth()) * std::size_t(picture.Height()));
    out.status = TiOk;
    out.alpha = picture.Alpha();
    out.imageType = picture.ImageType();
    platform::DescribeForHelper(picture.ColourDescription(), out.colour);
}

// Bytes no decoder took may still be a known format whose signature was damaged (a text-mode
// transfer turns PNG's CR LF bytes around; one flipped bit is enough): say so, rather than call
// them no picture at all. Empty when they look like nothing known.
std::string DamagedSignature(std::span<const std::uint8_t> head) {
    static constexpr std::uint8_t kPng[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    if (head.size() >= 16) {
        int differing = 0;
        for (int i = 0; i < 8; ++i) differing += head[std::size_t(i)] != kPng[i];
        const bool ihdrFollows = std::memcmp(head.data() + 12, "IHDR", 4) == 0;
        if (differing <= 2 || (ihdrFollows && differing <= 4)) return "damaged PNG: bad signature";
    }
    if (head.size() >= 6) {
        std::string signature(head.begin(), head.begin() + 6);
        for (char& c : signature) c = char(std::tolower(static_cast<unsigned char>(c)));
        if (signature.starts_with("gif") && signature != "gif87a" && signature != "gif89a")
            return "damaged GIF: bad signature (neither GIF87a nor GIF89a)";
    }
    return {};
}

// The fewest bytes a file can have and still hold the fixed header of the format its first bytes
// claim; the loader does not even look at shorter files. Bytes that claim no format may still be
// a TGA file, which has no signature: its 18-byte header is the shortest of all (icons need 22).
std::int64_t SmallestHeaderBytes(std::span<const std::uint8_t> head) {
    const auto starts = [&](std::initializer_list<std::uint8_t> signature) {
        return head.size() >= signature.size() && std::equal(signature.begin(), signature.end(), head.begin());
    };
    if (starts({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A})) return 8 + 25;  // signature, IHDR chunk
    if (starts({'G', 'I', 'F', '8'})) return 6 + 7;                              // signature, screen descriptor
    if (starts({'B', 'M'})) return 14 + 12;                                      // file header, core header
    if (starts({0xD7, 0xCD, 0xC6, 0x9A})) return 22 + 18;                       // placeable and metafile headers
    return 18;
}

// Files at least this long are never refused for their size, whatever they claim.
constexpr std::int64_t kLongestSmallestHeader = 40;

class FileCloser {
public:
    explicit FileCloser(int fd) : fd_(fd) {}
    ~FileCloser() {
        if (fd_ >= 0) close(fd_);
    }
    FileCloser(const FileCloser&) = delete;
    FileCloser& operator=(const FileCloser&) = delete;

private:
    int fd_;
};

}  // namespace

struct c32bppDIB::DecodeRequest {
    int fd = -1;
    std::int64_t fileSize = 0;
    std::string fileName;
    std::vector<std::uint8_t>* bytes = nullptr;
    std::int32_t iconCx = 0;
    std::int32_t iconCy = 0;
    std::int64_t streamStart = 0;
    std::int64_t streamLength = 0;
    bool saveFormat = false;
    std::int32_t iconBitDepth = 32;
};

bool c32bppDIB::FinishLoad(DecodeResult result, const char* fallback) {
    const bool loaded = result.decoded();
    if (loaded)
        loadError_.clear();
    else
        loadError_ = result.reason.empty() ? std::string(fallback) : std::move(result.reason);
    loadMessage_.clear();
    if (!result.report.empty()) {
        // A load on a worker reports; the window shows it on its own thread.
        if (platform::OnUserInterfaceThread())
            platform::ShowMessage(result.report, platform::kAppTitle, platform::MessageIcon::None);
        else
            loadMessage_ = std::move(result.report);
    }
    return loaded;
}

bool c32bppDIB::LoadPicture_File(const std::string& FileName, std::int32_t iconCx, std::int32_t iconCy,
                                 bool SaveFormat, std::int32_t iconBitDepth) {
    const int fd = OpenFileHandle(FileName, true, (flags_ & capNtFamily) != 0);
    if (fd < 0) return FinishLoad(DecodeResult::Failed("cannot be opened as a file"));
    FileCloser closer(fd);
    const std::int64_t size = FileSizeOf(fd);
    // Stream ranges are signed 32-bit: a larger file cannot be addressed as one picture.
    if (size < kLongestSmallestHeader) {
        std::uint8_t head[8] = {};
        const std::size_t got = ReadFileAt(fd, head, std::min(sizeof head, std::size_t(size)), 0);
        if (size < SmallestHeaderBytes(std::span(head, got))) {
            return FinishLoad(DecodeResult::Failed("too small to be a picture (" + std::to_string(size) + " bytes)"));
        }
    }
    if (size > INT32_MAX) return FinishLoad(DecodeResult::Failed("larger than 2 GiB, the most a picture file may be"));

    std::vector<std::uint8_t> bytes;
    DecodeRequest request;
    request.fd = fd;
    request.fileSize = size;
    request.fileName = FileName;
    request.bytes = &bytes;
    request.iconCx = iconCx;
    request.iconCy = iconCy;
    request.saveFormat = SaveFormat;
    request.iconBitDepth = iconBitDepth;
    return FinishLoad(DecodeSource(request), "not a picture in any format read here");
}

bool c32bppDIB::LoadPicture_Stream(std::vector<std::uint8_t>& inStream, std::int32_t iconCx, std::int32_t iconCy,
                                   std::int32_t streamStart, std::int32_t streamLength, bool SaveFormat,
                                   std::int32_t iconBitDepth) {
    if (!IsArrayAllocated(inStream)) return FinishLoad(DecodeResult::Failed("no bytes to read"));
    std::int64_t start = streamStart < 0 ? 0 : streamStart;
    std::int64_t length = streamLength;
    if (length == 0) length = std::int64_t(inStream.size()) - 1 - start + 1;
    if (length < 20) return FinishLoad(DecodeResult::Failed("too few bytes to be a picture"));

    DecodeRequest request;
    request.bytes = &inStream;
    request.iconCx = iconCx;
    request.iconCy = iconCy;
    request.streamStart = start;
    request.streamLength = length;
    request.saveFormat = SaveFormat;
    request.iconBitDepth = iconBitDepth;
    return FinishLoad(DecodeSource(request), "not a picture in any format read here");
}

DecodeResult c32bppDIB::DecodeSource(DecodeRequest& request) {
    DestroyDIB();
    if (request.iconCx < 0) request.iconCx = 0;
    if (request.iconCy < 0) request.iconCy = 0;
    if (request.iconBitDepth < 0 || request.iconBitDepth > 32) request.iconBitDepth = 32;
    std::vector<std::uint8_t>& bytes = *request.bytes;
    const bool fileLoad = request.fd >= 0;

    // The layer that found a fault names it best: the first reason any decoder gives stands,
    // whichever decoder answers after it.
    DecodeResult outcome;
    // Answers whether the decoder claimed the bytes.
    const auto heard = [&outcome](DecodeResult result) {
        if (outcome.reason.empty()) outcome.reason = std::move(result.reason);
        if (outcome.report.empty()) outcome.report = std::move(result.report);
        if (result.claimed()) outcome.kind = result.kind;
        return result.claimed();
    };

    if (platform::DecodeSandboxMode() == platform::SandboxMode::all && platform::DecodeHelperWanted()) {
        const std::string key = "core " + std::to_string(request.iconCx) + " " + std::to_string(request.iconCy) +
                                " " + std::to_string(request.iconBitDepth);
        std::optional<platform::HelperAnswer> answer;
        std::span<const std::uint8_t> stream;
        if (fileLoad) {
            answer = platform::DecodeFileInHelper(decodeCoreInHelper, key, request.fd);
        } else {
            const std::int64_t start = std::clamp<std::int64_t>(request.streamStart, 0, std::int64_t(bytes.size()));
            const std::int64_t length =
                std::clamp<std::int64_t>(request.streamLength, 0, std::int64_t(bytes.size()) - start);
            stream = std::span<const std::uint8_t>(bytes).subspan(std::size_t(start), std::size_t(length));
            answer = platform::DecodeInHelper(decodeCoreInHelper, key, stream);
        }
        if (answer) {
            DecodeResult result = platform::AdoptHelperAnswer(std::move(*answer), *this);
            if (!result.decoded()) {
                if (result.reason.empty()) result.reason = "not a picture in any format read here";
                result.kind = DecodeResult::Kind::Failed;
                return result;
            }
            if (request.saveFormat) {
                if (fileLoad)
                    ReadWholeFile(request.fd, std::size_t(request.fileSize), original_);
                else
                    StoreOriginalFormat(stream);
            }
            return result;
        }
    }

    // The PNG decoder is asked first, straight from the file for file loads.
    const bool recognised = heard(
        DecodePng({request.fd, request.fileName, bytes, *this, request.streamStart, request.streamLength, gdiToken_}));

    // The commonest big uncompressed file goes straight into the picture (no GIF or icon starts
    // like a bitmap, so nothing ahead of the bitmap decoder is passed over).
    const bool direct = !recognised && fileLoad && heard(DecodeBitmapFile(request.fd, request.fileSize, *this));
    if (!recognised && !direct) {
        if (fileLoad) {
            ReadWholeFile(request.fd, std::size_t(request.fileSize), bytes);
            request.streamStart = 0;
            request.streamLength = std::int64_t(bytes.size());
        }
        FormatRequest format{bytes,          *this,          request.streamStart, request.streamLength,
                             request.iconCx, request.iconCy, request.iconBitDepth, gdiToken_};
        for (FormatDecoder decoder : kFormatDecoders) {
            if (decoder && heard(decoder(format))) break;
        }
    }
    if (platform::LoadCancelled()) {
        // Whatever a decoder left behind is unfinished, and nobody waits for it.
        DestroyDIB();
        heard(DecodeResult::Failed("abandoned"));
        return outcome;
    }

    // From here only the picture counts: a decoder that claimed the bytes and failed does not stop
    // the imaging library and the signature-less decoders from trying.
    if (handle_ == 0) {
        bool loaded = false;
        if (isGDIplusEnabled()) {
            std::unique_ptr<platform::cGDIPlus> temporary;
            platform::cGDIPlus* facade = Facade(temporary);
            DecodeResult result = facade->DecodeWithGdiplus(request.fileName, bytes, *this, gdiToken_);
            loaded = result.decoded() && handle_ != 0;
            heard(std::move(result));
            if (loaded) {
                if (request.saveFormat) {
                    // Keep PNG bytes of what only the imaging library could read.
                    std::vector<std::uint8_t> png;
                    if (facade->SaveToPNG(std::string(), png, *this, gdiToken_)) bytes = std::move(png);
                    request.fd = -1;
                }
                imageType_ = srcPng;
            }
        }
        if (!loaded) {
            FormatRequest format{bytes,          *this,          request.streamStart, request.streamLength,
                                 request.iconCx, request.iconCy, request.iconBitDepth, gdiToken_};
            for (FormatDecoder decoder : kLastResortDecoders) {
                if (decoder && heard(decoder(format))) break;
            }
        }
    }

    if (handle_ == 0) {
        const std::int64_t start = std::clamp<std::int64_t>(request.streamStart, 0, std::int64_t(bytes.size()));
        const std::int64_t length = std::clamp<std::int64_t>(request.streamLength, 0, std::int64_t(bytes.size()) - start);
        if (outcome.reason.empty())
            outcome.reason = DamagedSignature(std::span(bytes).subspan(std::size_t(start), std::size_t(length)));
        if (outcome.decoded()) outcome.kind = DecodeResult::Kind::Failed;
        return outcome;
    }
    outcome.kind = DecodeResult::Kind::Decoded;
    outcome.reason.clear();
    if (!request.saveFormat) return outcome;
    if (IsArrayAllocated(bytes) || request.fd < 0) {
        StoreOriginalFormat(bytes);
    } else {
        ReadWholeFile(request.fd, std::size_t(request.fileSize), original_);
    }
    return outcome;
}

bool c32bppDIB::LoadPicture_Resource(const ResourceKey& ResIndex, const ResourceKey& ResSection,
                                     const platform::EmbeddedResource* ResGlobal, std::int32_t iconCx,
                                     std::int32_t iconCy, std::int32_t streamStart, std::int32_t streamLength,
                                     std::int32_t iconBitDepth) {
    const std::string id = std::holds_alternative<std::int32_t>(ResIndex)
                               ? std::to_string(std::get<std::int32_t>(ResIndex))
                               : std::get<std::string>(ResIndex);
    if (const auto* type = std::get_if<std::string>(&ResSection)) {
        const auto found = platform::FindResource(id, *type, ResGlobal);
        if (!found) return false;
        std::vector<std::uint8_t> bytes(found->begin(), found->end());
        return LoadPicture_Stream(bytes, iconCx, iconCy, streamStart, streamLength, false, iconBitDepth) &&
               handle_ != 0;
    }
    const std::int32_t kind = std::get<std::int32_t>(ResSection);
    if (kind < 0 || kind > 2) return false;
    if (kind != 0) {
        // There are no icon picture objects here: icon and cursor files go to the icon decoder.
        const auto found = platform::FindResource(id, kind == 1 ? "icon" : "cursor", ResGlobal);
        if (!found) return false;
        std::vector<std::uint8_t> bytes(found->begin(), found->end());
        return LoadPicture_Stream(bytes, iconCx, iconCy, streamStart, streamLength, false, iconBitDepth) &&
               handle_ != 0;
    }
    platform::Picture picture =
        platform::LoadPictureResource(id, static_cast<platform::ResourceKind>(kind), ResGlobal);
    if (!picture) return false;
    return LoadPicture_StdPicture(picture) && handle_ != 0;
}

bool c32bppDIB::LoadPicture_StdPicture(const platform::Picture& Picture) {
    DestroyDIB();
    if (!Picture) return false;
    switch (Picture->Type()) {
        case platform::PICTYPE_NONE:
            break;
        case platform::PICTYPE_ICON:
            // Icon pictures would wrap icon handles, which this platform does not have: no loader
            // makes one, and icon files go through the icon decoder as bytes.
            break;
        case platform::PICTYPE_BITMAP:
            cBMPparser().ConvertstdPicTo32bpp(nullptr, Picture->Handle(), *this, 0);
            break;
        default:
            cBMPparser().ConvertstdPicTo32bpp(Picture, 0, *this, 0);
            break;
    }
    return handle_ != 0;
}

bool c32bppDIB::LoadPicture_ByHandle(gdi::HGDIOBJ Handle) {
    DestroyDIB();
    if (Handle == 0) return false;
    switch (gdi::GetObjectType(Handle)) {
        case gdi::OBJ_BITMAP:
            return cBMPparser().ConvertstdPicTo32bpp(nullptr, Handle, *this, 0);
        case gdi::OBJ_METAFILE:
        case gdi::OBJ_ENHMETAFILE: {
            const int kind = gdi::GetObjectType(Handle) == gdi::OBJ_METAFILE ? platform::PICTYPE_METAFILE
                                                                             : platform::PICTYPE_ENHMETAFILE;
            platform::Picture picture = PictureFromHandle(Handle, kind);
            return picture ? LoadPicture_StdPicture(picture) : false;
        }
        default:
            // Icon and cursor handles do not exist on this platform.
            return false;
    }
}

bool c32bppDIB::LoadPicture_ClipBoard() {
    platform::Clipboard* clipboard = platform::CurrentClipboard();
    if (!clipboard || !clipboard->Open()) return false;
    const bool offered = clipboard->IsFormatAvailable(platform::CF_BITMAP) ||
                         clipboard->IsFormatAvailable(platform::CF_DIB) ||
                         clipboard->IsFormatAvailable(platform::CF_ENHMETAFILE) ||
                         clipboard->IsFormatAvailable(platform::CF_METAFILEPICT);
    if (!offered) {
        clipboard->Close();
        return false;
    }
    platform::Picture picture = clipboard->GetPicture();
    clipboard->Close();
    return LoadPicture_StdPicture(picture);
}

bool c32bppDIB::LoadPicture_FromOrignalFormat(std::int32_t iconCx, std::int32_t iconCy, std::int32_t iconBitDepth) {
    std::vector<std::uint8_t> copy = original_;
    return LoadPicture_Stream(copy, iconCx, iconCy, 0, 0, true, iconBitDepth);
}

}  // namespace tessary
