// tessary-tool: the imaging core from a shell.
//   tessary-tool info [--properties] FILE...  one line per picture (and a PNG's text chunks)
//   tessary-tool convert [--force] [save options] IN OUT  OUT by extension: .bmp .pam .png .tga .jpg
//   tessary-tool render [options] IN OUT   the viewer's drawing of IN, headless
//   tessary-tool apply IN [OUT] OPERATION...  image operations in order, written like convert
//   tessary-tool COMMAND --help              what a command takes
//   --no-imaging (any command): without the imaging library, as where it is not installed
//   --dpi N (any command): metafiles rasterised at N pixels per inch (default 96)
// Errors: one line on stderr naming the file and the reason, exit status non-zero, and no
// partial output file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "formats/png/png_properties.h"
#include "formats/png/png_text.h"
#include "formats/png/png_writer.h"
#include "imaging/c32bppDIB.h"
#include "imaging/colour/colour_convert.h"
#include "formats/colour_readers.h"
#include "imaging/file_helpers.h"
#include "imaging/format_caption.h"
#include "imaging/picture_area.h"
#include "imaging/quarter_turn.h"
#include "base/checked_size.h"
#include "platform/decode_helper.h"
#include "platform/jpeg_turn.h"
#include "platform/picture.h"

namespace {

using tessary::c32bppDIB;
namespace gdi = tessary::gdi;

// Status 1 marks a file that could not be read, changed or written; status 2 below marks a command
// line that was not understood, such as an unknown option, a missing value or an output extension
// no writer takes.
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// The general lines; printUsage writes them before any command's lines, for --help as well as for
// a wrong command line.
constexpr const char* kUsage =
    "usage: tessary-tool [--no-imaging] [--dpi N] COMMAND ...   (--dpi: metafiles at N pixels per inch,\n"
    "                                                          10...2400, default 96)\n";

// Each command's lines of the usage text, also its answer to --help.
struct CommandHelp {
    // Matched exactly, and case-sensitively, against the command word by printUsage and by main's
    // "help COMMAND".
    const char* command;
    const char* text;
};
// With no command named, the commands' lines are printed in this order.
constexpr CommandHelp kCommandHelp[] = {
    {"info",
     "       tessary-tool info [--properties] FILE...\n"
     "            one line per picture, and its colours when the file describes them;\n"
     "            --properties: a PNG's tEXt, zTXt, iTXt, tIME and bKGD chunks\n"},
    {"convert",
     "       tessary-tool convert [--force] [--colour keep|srgb] [OPTION...] IN OUT\n"
     "            (OUT: .bmp .pam .png .tga .jpg .jpeg)\n"
     "            colours: PNG and JPEG keep the picture's profile, other formats are converted to sRGB;\n"
     "                  --colour keep never converts, --colour srgb always does\n"
     "            JPEG: --quality N (30...100, default 90)\n"
     "            TGA:  --rle --reduce --premultiplied\n"
     "            PNG:  --filter 0...6 --title T --author T --description T --copyright T\n"
     "                  --software T --comment T --text KEY=VALUE --date now|YYYY-MM-DDTHH:MM:SS\n"
     "                  --background #RRGGBB\n"},
    {"apply",
     "       tessary-tool apply [--force] [--reencode] IN [OUT] OPERATION...\n"
     "            (OUT as for convert; not needed with region)\n"
     "            grey N | invert | transparent #RRGGBB [--revert] | mirror x|y|xy | light PCT\n"
     "            | rotate 90|180|270 (clockwise; from a JPEG to a JPEG with nothing but turns: lossless,\n"
     "                  refused where the size does not allow it unless --reencode is given)\n"
     "            | blend #RRGGBB OPACITY | shadow DEPTH #RRGGBB | trim | mask | region 0|1|2\n"
     "            | text TEXT [--font \"NAME SIZE\"] [--color #RRGGBB] [--background #RRGGBB]\n"
     "                  [--align left|centre|right] [--at X,Y] [--angle DEG] [--opacity PCT]\n"},
    {"render",
     "       tessary-tool render [--force] [--size WxH] [--mode fit|fit-up|stretch|actual] [--angle DEG]\n"
     "                           [--opacity PCT] [--grey N] [--light PCT]\n"
     "                           [--quality nearest|bilinear|high]\n"
     "                           [--background checker|#RRGGBB] IN OUT\n"},
};

// An empty command prints every entry; a name prints only the entry that matches it, so a name
// matching none prints just the general lines.
void printUsage(std::FILE* to, std::string_view command = {}) {
    std::fputs(kUsage, to);
    for (const CommandHelp& help : kCommandHelp)
        if (command.empty() || command == help.command) std::fputs(help.text, to);
}

// For a command line that was not understood: the full usage on stderr and status 2, which callers
// return as their own result.
int usage() {
    printUsage(stderr);
    return kExitUsage;
}

// The answer to --help: on standard output, successful.
int help(std::string_view command = {}) {
    printUsage(stdout, command);
    return 0;
}

// Every error message takes this shape, "tessary-tool: FILE: REASON"; it only prints, and each
// caller sets or returns the exit status itself.
void fail(const std::string& file, const std::string& reason) {
    std::fprintf(stderr, "tessary-tool: %s: %s\n", file.c_str(), reason.c_str());
}

// The last extension with its dot, lower-cased: "dir.v2/Photo.JPG" gives ".jpg", while
// "dir.v2/photo" gives an empty string because the last dot lies before the last slash. A name
// ending in a dot gives ".".
std::string lowerExtension(const std::string& name) {
    const auto slash = name.find_last_of('/');
    const auto dot = name.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
    std::string ext = name.substr(dot);
    // The cast to unsigned char keeps bytes above 127 from reaching tolower as negative values,
    // which it does not accept.
    for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

// Whether `file` is a regular file that can be opened for reading; on failure says why.
bool checkReadable(const std::string& file, std::string& reason) {
    struct stat st;
    // stat follows symbolic links, so a link to a picture is judged by the file it points to.
    if (stat(file.c_str(), &st) != 0) {
        reason = std::strerror(errno);
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        reason = "is a folder, not a picture";
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        reason = "not a regular file";
        return false;
    }
    // Opening shows read permission, which stat alone does not; the descriptor is closed at once
    // and the loader opens the file again. O_NONBLOCK keeps the open from waiting should the path
    // have turned into a FIFO since the stat.
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        reason = std::strerror(errno);
        return false;
    }
    close(fd);
    return true;
}

// Loads as the viewer does; on failure says why in `reason`.
bool loadPicture(c32bppDIB& dib, const std::string& file, std::string& reason) {
    // The readability check runs first so that a missing file, a folder or a denied permission
    // gets the system's reason rather than whatever the loader would report.
    if (!checkReadable(file, reason)) return false;
    // On failure the loader's own last error becomes the reason shown.
    if (!dib.LoadPicture_File(file, 256, 256, false, 32)) {
        reason = dib.LastLoadError();
        return false;
    }
    return true;
}

// One line per chunk; line breaks inside a text are shown as \\n so that every entry keeps its line.
void printPngProperties(const std::string& file) {
    // The whole file is read into memory; a file that cannot be opened, or whose chunks cannot be
    // read, prints no property lines and does not change the exit status.
    std::vector<std::uint8_t> bytes;
    const int fd = tessary::OpenFileHandle(file, true);
    if (fd < 0) return;
    const std::int64_t size = tessary::FileSizeOf(fd);
    if (size > 0) {
        bytes.resize(std::size_t(size));
        // The second resize trims the buffer to the bytes actually read, so a short read leaves no
        // zeroed tail for the chunk reader.
        bytes.resize(tessary::ReadFileAt(fd, bytes.data(), bytes.size(), 0));
    }
    close(fd);
    tessary::PngPropertyChunks chunks;
    if (!tessary::ReadPngPropertyChunks(bytes, chunks)) return;
    for (const tessary::PngTextEntry& entry : chunks.texts) {
        std::string text;
        // Only LF is escaped: a text "a\nb" prints as a\nb on a single line; CR and other bytes
        // are printed unchanged.
        for (char c : entry.text) text += c == '\n' ? std::string("\\n") : std::string(1, c);
        std::printf("  %s %s: %s\n", entry.chunk.c_str(), entry.keyword.c_str(), text.c_str());
    }
    if (chunks.time) std::printf("  tIME %s\n", tessary::FormatPngDate(*chunks.time).c_str());
    if (!chunks.background.empty()) {
        std::printf("  bKGD");
        // The background is printed as its raw sample numbers, one per value the chunk holds, in
        // the order held.
        for (std::uint16_t v : chunks.background) std::printf(" %u", unsigned(v));
        std::printf("\n");
    }
}

// The list is taken by value because --properties is removed from it. --help anywhere among the
// arguments wins, even after file names.
int info(std::vector<std::string> files) {
    if (std::find(files.begin(), files.end(), "--help") != files.end()) return help("info");
    bool properties = false;
    // --properties counts only as the first argument; anywhere else it is taken as a file name.
    if (!files.empty() && files.front() == "--properties") {
        properties = true;
        files.erase(files.begin());
    }
    if (files.empty()) return usage();
    // A file that fails does not stop the others; the status becomes 1 if any of them failed and
    // stays 0 otherwise.
    int status = 0;
    for (const std::string& file : files) {
        c32bppDIB dib;
        std::string reason;
        if (!loadPicture(dib, file, reason)) {
            fail(file, reason);
            status = kExitFailure;
            continue;
        }
        // The caption, size, alpha flag and the numeric ImageType, all on the file's one line.
        std::printf("%s: %s, %d x %d, alpha %s, ImageType %d\n", file.c_str(),
                    tessary::FormatCaption(dib.ImageType(), dib.Alpha()).c_str(), dib.Width(), dib.Height(),
                    dib.Alpha() ? "yes" : "no", dib.ImageType());
        const tessary::colour::ColourDescription& colour = dib.ColourDescription();
        // The colour line appears when the picture is not sRGB, and also for sRGB when the file
        // states its colours.
        if (!colour.isSrgb() || colour.stated) std::printf("  colour: %s\n", tessary::colour::Describe(colour).c_str());
        if (!colour.ignored.empty()) std::printf("  colour ignored: %s\n", colour.ignored.c_str());
        if (properties) printPngProperties(file);
    }
    std::fflush(stdout);
    return status;
}

// PAM (P7, RGB_ALPHA, top-down) with straight alpha, for exchange with other tools.
std::vector<std::uint8_t> encodePam(const c32bppDIB& dib) {
    // The header is followed by width × height × 4 bytes, with no padding between rows.
    const int w = dib.Width(), h = dib.Height();
    const std::string header = "P7\nWIDTH " + std::to_string(w) + "\nHEIGHT " + std::to_string(h) +
                               "\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
    std::vector<std::uint8_t> out(header.begin(), header.end());
    // The products are taken in size_t, so a large picture cannot overflow int while sizing the
    // buffer.
    out.resize(header.size() + std::size_t(w) * std::size_t(h) * 4);
    std::uint8_t* dst = out.data() + header.size();
    for (int y = 0; y < h; ++y) {
        // Rows are stored bottom-up, so output row y reads stored row h-1-y; scanWidth gives the
        // stored row stride used to find each row.
        const std::uint8_t* src = dib.BitsPointer() + std::size_t(h - 1 - y) * std::size_t(dib.scanWidth());
        for (int x = 0; x < w; ++x, src += 4, dst += 4) {
            const unsigned a = src[3];
            // Source channels are taken as premultiplied by alpha and divided back with rounding:
            // a = 128 and c = 64 give (64·255 + 64) / 128 = 128. A fully transparent pixel becomes
            // black, and a channel larger than its alpha is clamped to 255.
            auto straight = [a](unsigned c) -> std::uint8_t {
                if (a == 0) return 0;
                const unsigned v = (c * 255 + a / 2) / a;
                return std::uint8_t(v > 255 ? 255 : v);
            };
            // Stored pixels are in blue, green, red, alpha order; PAM's RGB_ALPHA wants red,
            // green, blue, alpha.
            dst[0] = straight(src[2]);
            dst[1] = straight(src[1]);
            dst[2] = straight(src[0]);
            dst[3] = std::uint8_t(a);
        }
    }
    return out;
}

// How convert writes each format; the defaults are what apply and render use.
struct SaveOptions {
    // JPEG quality; parseSaveOption only lets 30 to 100 through.
    std::int32_t quality = 90;
    // TGA flags, passed straight to SaveToStream_TGA.
    bool rle = false, reduce = false, premultiplied = false;
    // PNG properties in the order given: (number, value, keyword).
    std::vector<std::tuple<std::int32_t, tessary::PngValue, std::string>> png;
    // convert uses these to refuse an option meant for a format other than OUT's, naming the
    // option that came first.
    std::string tgaOption, jpegOption, pngOption;  // the first option given for each format
    // Auto converts to sRGB only for formats that hold no profile; Keep never converts; Srgb
    // converts any picture that is not sRGB.
    enum class Colour { Auto, Keep, Srgb } colour = Colour::Auto;
};

// Both spellings; callers pass an extension from lowerExtension, so case does not matter.
bool isJpeg(const std::string& ext) { return ext == ".jpg" || ext == ".jpeg"; }

// Sets `ext` for the caller and runs before the input is read: status 2 for an extension no writer
// takes, 1 for an existing OUT without --force.
bool checkOutput(const std::string& out, bool force, std::string& ext, int& status) {
    ext = lowerExtension(out);
    if (ext != ".bmp" && ext != ".pam" && ext != ".png" && ext != ".tga" && !isJpeg(ext)) {
        fail(out, "unsupported output format '" + (ext.empty() ? std::string("(none)") : ext) +
                      "' (use .bmp, .pam, .png, .tga, .jpg or .jpeg)");
        status = kExitUsage;
        return false;
    }
    // Without --force any existing OUT is refused, whatever it holds.
    if (!force && tessary::FileExists(out)) {
        fail(out, "already exists (use --force to replace it)");
        status = kExitFailure;
        return false;
    }
    return true;
}

// Why a save of this kind cannot work here, before anything is written; empty when it can.
std::string cannotSave(c32bppDIB& dib, const std::string& ext, const SaveOptions& options) {
    // These run before colours are converted or anything is encoded, so a save that cannot work
    // costs no work and leaves OUT untouched.
    if (isJpeg(ext) && !dib.isGDIplusEnabled()) return "JPEG saving needs the imaging library, which is not available";
    if (ext == ".png" && !dib.isGDIplusEnabled() && !dib.isZlibEnabled())
        return "PNG saving needs zlib or the imaging library, neither is available";
    // Only the own encoder writes them, and it needs zlib.
    if (ext == ".png" && !options.png.empty() && !dib.isZlibEnabled())
        return "PNG properties need zlib, which is not available";
    // A TGA header stores width and height in 16-bit fields, hence the 65535 limit on each side.
    if (ext == ".tga" && (dib.Width() > 65535 || dib.Height() > 65535))
        return "too large for TGA: " + std::to_string(dib.Width()) + " x " + std::to_string(dib.Height()) +
               " pixels (at most 65535 on each side)";
    return {};
}

// The own encoder writes the smallest exact form (grey, palette, RGB with a colour key or RGBA)
// and the properties; it needs zlib. Only without zlib does the imaging library encode it.
bool encodePng(c32bppDIB& dib, const SaveOptions& options, std::vector<std::uint8_t>& bytes) {
    // Without zlib the imaging library encodes the picture and the properties are not written;
    // cannotSave has already refused a save that has properties in that case.
    if (!dib.isZlibEnabled()) return dib.SaveToStream_PNG(bytes);
    tessary::cPNGwriter writer;
    // Properties are set in the order given on the command line; the first one the writer refuses
    // fails the whole save.
    for (const auto& [number, value, keyword] : options.png)
        if (!writer.SetProperty(number, value, keyword)) return false;
    return writer.WritePNG(dib, {}, bytes);
}

// Encodes in memory, then replaces OUT whole (keeping a replaced file's permissions, writing
// through a symbolic link): a failure leaves nothing behind and what was there as it was.
int writeOutput(c32bppDIB& dib, const std::string& out, const std::string& ext, const SaveOptions& options = {}) {
    // The steps run in this order: check, convert colours if needed, encode, insert the profile,
    // then replace OUT.
    if (const std::string reason = cannotSave(dib, ext, options); !reason.empty()) {
        fail(out, reason);
        return kExitFailure;
    }
    // Only PNG and JPEG hold a profile: the others get sRGB pixels unless told to keep them.
    const bool holdsProfile = ext == ".png" || isJpeg(ext);
    const tessary::colour::ColourDescription colour = dib.ColourDescription();
    // For example, an Adobe RGB picture saved as .bmp under Auto is converted with a note on
    // stderr, while saved as .png it keeps its profile; an sRGB picture is never converted
    // whatever the option.
    const bool convert = !colour.isSrgb() && (options.colour == SaveOptions::Colour::Srgb ||
                                              (options.colour == SaveOptions::Colour::Auto && !holdsProfile));
    std::vector<std::uint8_t> profile;
    // The conversion changes `dib` itself, so the caller's picture is in sRGB after this returns.
    if (convert) {
        if (!tessary::colour::ConvertContainer(dib, {})) {
            fail(out, "colours could not be converted to sRGB");
            return kExitFailure;
        }
        // The note is printed only under Auto, where the change was not asked for; ext.c_str() + 1
        // drops the dot, giving "bmp files".
        if (options.colour == SaveOptions::Colour::Auto)
            std::fprintf(stderr, "tessary-tool: %s: colours converted to sRGB (%s files hold no colour profile)\n",
                         out.c_str(), ext.c_str() + 1);
    } else if (holdsProfile) {
        // The profile of the picture as loaded; an empty result leaves the encoded bytes as they
        // are below.
        profile = tessary::colour::IccBytesOf(colour);
    }
    std::vector<std::uint8_t> bytes;
    bool ok;
    // checkOutput has already limited the extension to these formats, so the last branch is PAM.
    if (ext == ".bmp") {
        ok = dib.SaveToStream(bytes);
    } else if (ext == ".png") {
        ok = encodePng(dib, options, bytes);
    } else if (ext == ".tga") {
        ok = dib.SaveToStream_TGA(bytes, options.rle, options.reduce, options.premultiplied, false);
    } else if (isJpeg(ext)) {
        ok = dib.SaveToStream_JPG(bytes, options.quality);
    } else {
        bytes = encodePam(dib);
        ok = true;
    }
    if (!ok) {
        fail(out, "could not be written");
        return kExitFailure;
    }
    // The profile is put into the bytes after encoding, so every encoder writes the same pixels
    // whether or not a profile follows.
    if (!profile.empty())
        bytes = ext == ".png" ? tessary::colour::WithPngProfile(bytes, profile)
                              : tessary::colour::WithJpegProfile(bytes, profile);
    // Past a file-size limit the write fails and the temporary goes, rather than the tool
    // being killed half way through it.
    std::signal(SIGXFSZ, SIG_IGN);
    std::string reason;
    // ReplaceFile supplies the reason shown when the write or the replacement fails.
    if (!tessary::platform::ReplaceFile(out, bytes, tessary::platform::ReadOnlyTarget::Replace, &reason)) {
        fail(out, reason);
        return kExitFailure;
    }
    return 0;
}

// Accepts whatever strtod reads when it uses up the whole text, such as "1.5", "-2" or "1e3", and
// also leading white space; rejects an empty text, "12px", an overflow (errno is cleared first
// because strtod only ever sets it) and infinities or NaN.
bool parseNumber(const std::string& text, double& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    out = std::strtod(text.c_str(), &end);
    return errno == 0 && end && *end == '\0' && std::isfinite(out);
}

// Only whole values within lo...hi: "90", "90.0" and "9e1" all give 90, while "90.5" and "360"
// fail for a 90...270 range. The range is checked before the cast, so the value fits the int32.
bool parseInt(const std::string& text, long lo, long hi, std::int32_t& out) {
    double v;
    if (!parseNumber(text, v) || v != std::floor(v) || v < lo || v > hi) return false;
    out = std::int32_t(v);
    return true;
}

// Declared here because parseSaveOption uses it; the body stands with the apply helpers below.
bool parseColour(const std::string& text, gdi::COLORREF& out);

// A PNG text as it will be written, saying on stderr what had to change: control characters
// other than tab and line breaks (which PNG texts may not hold) are removed, bytes that are not
// UTF-8 become U+FFFD and texts are cut to the 32700 characters a property holds.
std::string pngText(const std::string& option, const std::string& value) {
    // The value is decoded to code points first, so the limit below counts characters rather than
    // bytes.
    std::u32string kept;
    std::size_t removed = 0;
    bool invalid = false;
    for (char32_t c : tessary::png::DecodeUtf8(value)) {
        invalid |= c == tessary::png::kInvalidCharacter;
        // Drops C0 controls other than tab, LF and CR, plus DEL and the C1 range 0x7F to 0x9F:
        // "a\x07b" becomes "ab" with the note "1 control character removed".
        if ((c < 32 && c != '\t' && c != '\n' && c != '\r') || (c >= 0x7F && c <= 0x9F)) {
            ++removed;
            continue;
        }
        kept.push_back(c);
    }
    // The notes are warnings only; the changed text is still written.
    auto note = [&](const std::string& what) {
        std::fprintf(stderr, "tessary-tool: %s: %s\n", option.c_str(), what.c_str());
    };
    if (removed)
        note(std::to_string(removed) + " control character" + (removed == 1 ? "" : "s") +
             " removed (PNG texts hold only tab and line breaks)");
    if (invalid) note("bytes that are not UTF-8 written as U+FFFD");
    constexpr std::size_t kMostCharacters = 32700;
    if (kept.size() > kMostCharacters) {
        note("cut to its first 32700 characters (" + std::to_string(kept.size()) + " given)");
        kept.resize(kMostCharacters);
    }
    return tessary::png::EncodeUtf8(kept);
}

// One save option of convert; false with a message on a bad one. `i` moves past a value.
bool parseSaveOption(const std::vector<std::string>& args, std::size_t& i, SaveOptions& o) {
    // `name` stays the option itself; when the option takes a value, `i` is advanced to that
    // value.
    const std::string& name = args[i];
    auto bad = [&](const std::string& why) {
        std::fprintf(stderr, "tessary-tool: %s: %s\n", name.c_str(), why.c_str());
        return false;
    };
    auto note = [](std::string& first, const std::string& option) {
        if (first.empty()) first = option;
    };
    // Only the three TGA flags take no value; every other option consumes the next argument.
    if (name == "--rle" || name == "--reduce" || name == "--premultiplied") {
        (name == "--rle" ? o.rle : name == "--reduce" ? o.reduce : o.premultiplied) = true;
        note(o.tgaOption, name);
        return true;
    }
    // Checked before `i` moves, so an option at the end of the line is reported rather than read
    // past the arguments.
    if (i + 1 >= args.size()) return bad("needs a value");
    const std::string& value = args[++i];
    // Each text option maps to the property number handed to cPNGwriter::SetProperty; these carry
    // no keyword.
    static const std::pair<const char*, std::int32_t> kTexts[] = {
        {"--title", 1}, {"--author", 2}, {"--description", 4}, {"--copyright", 8},
        {"--software", 32}, {"--comment", 512}};
    for (const auto& [option, number] : kTexts) {
        if (name == option) {
            o.png.emplace_back(number, pngText(name, value), std::string());
            note(o.pngOption, name);
            return true;
        }
    }
    if (name == "--quality") {
        if (!parseInt(value, 30, 100, o.quality)) return bad("expected a quality 30...100");
        note(o.jpegOption, name);
    } else if (name == "--filter") {
        std::int32_t filter;
        if (!parseInt(value, 0, 6, filter)) return bad("expected a filter option 0...6");
        // Filters 0 to 6 are accepted and stored as a 64-bit property value.
        o.png.emplace_back(8192, std::int64_t(filter), std::string());
        note(o.pngOption, name);
    } else if (name == "--text") {
        const auto eq = value.find('=');
        // Splits at the first '=': "a=b=c" gives keyword "a" and text "b=c", "k=" gives an empty
        // text, and "=x" is refused because the keyword is empty.
        if (eq == std::string::npos || eq == 0) return bad("expected KEY=VALUE");
        const std::string keyword = value.substr(0, eq);
        // An empty result means the keyword cannot be written at all; a different one is only
        // reported.
        const std::string written = tessary::cPNGwriter::NormaliseKeyword(keyword);
        if (written.empty())
            return bad("invalid PNG text keyword '" + keyword +
                       "' (Latin-1 letters, digits, punctuation and single spaces)");
        if (written != keyword) std::fprintf(stderr, "tessary-tool: --text: keyword written as '%s'\n", written.c_str());
        o.png.emplace_back(1024, pngText(name, value.substr(eq + 1)), keyword);
        note(o.pngOption, name);
    } else if (name == "--date") {
        tessary::PngDate date;
        if (value == "now") {
            // tIME holds Universal Time.
            const std::time_t now = std::time(nullptr);
            std::tm utc{};
            gmtime_r(&now, &utc);
            // tm_year counts from 1900 and tm_mon from 0; seconds are clamped to 59 because tm_sec
            // can be 60 during a leap second.
            date = {utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, std::min(utc.tm_sec, 59)};
        } else if (const auto parsed = tessary::ParsePngDate(value)) {
            date = *parsed;
        } else {
            return bad("expected now or a date YYYY-MM-DDTHH:MM:SS");
        }
        o.png.emplace_back(2048, date, std::string());
        note(o.pngOption, name);
    } else if (name == "--background") {
        gdi::COLORREF colour;
        if (!parseColour(value, colour)) return bad("expected a colour #RRGGBB");
        // The colour is stored as its COLORREF integer.
        o.png.emplace_back(4096, std::int64_t(colour), std::string());
        note(o.pngOption, name);
    } else {
        // An unknown option still counts as having consumed its value before it is refused.
        return bad("unknown option");
    }
    return true;
}

// Options and file names may be mixed in any order; any word starting with "--" is treated as an
// option.
int convert(const std::vector<std::string>& args) {
    bool force = false;
    SaveOptions options;
    std::vector<std::string> names;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--help")
            return help("convert");
        if (args[i] == "--force")
            force = true;
        else if (args[i] == "--colour") {
            // A missing value becomes an empty string, which the check below refuses with status
            // 2.
            const std::string value = i + 1 < args.size() ? args[++i] : std::string();
            if (value != "keep" && value != "srgb") {
                std::fprintf(stderr, "tessary-tool: --colour: expected keep or srgb\n");
                return kExitUsage;
            }
            options.colour = value == "keep" ? SaveOptions::Colour::Keep : SaveOptions::Colour::Srgb;
        } else if (args[i].rfind("--", 0) == 0) {
            if (!parseSaveOption(args, i, options)) return kExitUsage;
        } else
            names.push_back(args[i]);
    }
    // Exactly IN and OUT, in that order.
    if (names.size() != 2) return usage();
    std::string ext;
    int status = 0;
    if (!checkOutput(names[1], force, ext, status)) return status;
    // For example, --quality 80 with a .png OUT fails with "option --quality does not apply to
    // .png files" and status 2, before IN is read.
    for (const auto& [option, applies] : {std::pair{options.tgaOption, ext == ".tga"},
                                          std::pair{options.jpegOption, isJpeg(ext)},
                                          std::pair{options.pngOption, ext == ".png"}}) {
        if (!option.empty() && !applies) {
            fail(names[1], "option " + option + " does not apply to " + ext + " files");
            return kExitUsage;
        }
    }
    c32bppDIB dib;
    std::string reason;
    if (!loadPicture(dib, names[0], reason)) {
        fail(names[0], reason);
        return kExitFailure;
    }
    return writeOutput(dib, names[1], ext, options);
}

// By default a 540 × 350 canvas over the checker background.
struct RenderSettings {
    std::int32_t width = 540, height = 350;
    tessary::DrawOptions draw;
    // Empty: what the viewer does (high with the imaging library, else nearest).
    std::string quality;
    bool checker = true;
    // Used only when `checker` is false.
    gdi::COLORREF background = 0;
};

// One option and its value; false with a message on a bad one.
bool parseRenderOption(const std::string& name, const std::string& value, RenderSettings& s) {
    // Messages quote both the option and the value that was refused.
    auto bad = [&](const char* what) {
        std::fprintf(stderr, "tessary-tool: %s '%s': %s\n", name.c_str(), value.c_str(), what);
        return false;
    };
    double number = 0;
    if (name == "--size") {
        // Splits at the first lower-case 'x': "800x600" works, while "800X600" and "x600" fail.
        const auto x = value.find('x');
        if (x == std::string::npos || !parseInt(value.substr(0, x), 1, 16384, s.width) ||
            !parseInt(value.substr(x + 1), 1, 16384, s.height))
            return bad("expected WxH, each 1 to 16384");
    } else if (name == "--mode") {
        // Each word maps to the number stored in DrawOptions::scaleMode.
        static const std::pair<const char*, std::int32_t> modes[] = {
            {"fit", 1}, {"fit-up", 0}, {"stretch", 2}, {"actual", 3}};
        bool found = false;
        for (const auto& [word, mode] : modes)
            if (value == word) {
                s.draw.scaleMode = mode;
                found = true;
            }
        if (!found) return bad("expected fit, fit-up, stretch or actual");
    } else if (name == "--angle") {
        // The magnitude limit keeps the value within what the float conversion holds exactly
        // enough to draw with.
        if (!parseNumber(value, number) || std::fabs(number) > 1e6) return bad("expected degrees");
        s.draw.angle = float(number);
    } else if (name == "--opacity") {
        // A whole number is required, but values outside 0 to 100 are passed on to the drawing as
        // given.
        if (!parseInt(value, -1000000, 1000000, s.draw.opacity)) return bad("expected a whole percentage");
    } else if (name == "--grey") {
        if (!parseInt(value, -1000000, 1000000, s.draw.grayScale)) return bad("expected a grey formula number");
    } else if (name == "--light") {
        if (!parseNumber(value, number) || std::fabs(number) > 1e6) return bad("expected a percentage");
        s.draw.lightAdjustment = float(number);
    } else if (name == "--quality") {
        if (value != "nearest" && value != "bilinear" && value != "high")
            return bad("expected nearest, bilinear or high");
        s.quality = value;
    } else if (name == "--background") {
        if (value == "checker") {
            s.checker = true;
        } else if (value.size() == 7 && value[0] == '#' &&
                   value.find_first_not_of("0123456789abcdefABCDEF", 1) == std::string::npos) {
            // The text has already been checked as '#' and six hex digits: "#FF8000" gives
            // 0xFF8000, so red 255, green 128, blue 0.
            const unsigned long rgb = std::strtoul(value.c_str() + 1, nullptr, 16);
            s.checker = false;
            s.background = gdi::RGB(std::uint8_t(rgb >> 16), std::uint8_t(rgb >> 8), std::uint8_t(rgb));
        } else {
            return bad("expected checker or #RRGGBB");
        }
    } else {
        std::fprintf(stderr, "tessary-tool: unknown option %s\n", name.c_str());
        return false;
    }
    return true;
}

// Draws as the viewer does, in the display's colours: only the drawn copy is converted (the
// fitted one, or a copy of the whole picture when it is turned or drawn at its size).
void drawForDisplay(c32bppDIB& picture, gdi::HDC dc, int width, int height, const tessary::DrawOptions& draw) {
    // Three paths: with colours already matching the display the picture is drawn as it is;
    // otherwise a fitted copy, when FitToArea gives one, is converted and drawn without the
    // options; failing that a full copy is converted and drawn with them. The picture itself is
    // never converted.
    const tessary::colour::ColourDescription display = tessary::colour::DisplayColours();
    if (picture.ColourDescription().sameColours(display)) {
        tessary::DrawPicture(picture, dc, width, height, draw);
        return;
    }
    if (auto fitted = tessary::FitToArea(picture, width, height, draw)) {
        tessary::colour::ConvertContainer(*fitted, display);
        tessary::DrawPicture(*fitted, dc, width, height);
        return;
    }
    c32bppDIB copy;
    picture.CopyImageTo(copy);
    tessary::colour::ConvertContainer(copy, display);
    tessary::DrawPicture(copy, dc, width, height, draw);
}

// Every option other than --force and --help takes the next argument as its value.
int render(const std::vector<std::string>& args) {
    RenderSettings settings;
    bool force = false;
    std::vector<std::string> names;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help") return help("render");
        if (a == "--force") {
            force = true;
        } else if (a.rfind("--", 0) == 0) {
            if (i + 1 >= args.size()) {
                std::fprintf(stderr, "tessary-tool: %s needs a value\n", a.c_str());
                return kExitUsage;
            }
            if (!parseRenderOption(a, args[++i], settings)) return kExitUsage;
        } else {
            names.push_back(a);
        }
    }
    if (names.size() != 2) return usage();
    std::string ext;
    int status = 0;
    if (!checkOutput(names[1], force, ext, status)) return status;

    c32bppDIB picture;
    std::string reason;
    if (!loadPicture(picture, names[0], reason)) {
        fail(names[0], reason);
        return kExitFailure;
    }
    // Checked after loading because whether the imaging library is available is asked of the
    // loaded picture.
    if (settings.quality == "high" && !picture.isGDIplusEnabled()) {
        fail(names[0], "high quality needs the imaging library, which is not available");
        return kExitFailure;
    }
    // Bilinear turns the imaging library off for this picture; interpolation is then high for
    // bilinear and high, low for nearest, and left to the picture's default when no quality was
    // given.
    if (settings.quality == "bilinear") picture.isGDIplusEnabled(false);  // the core's own filter
    if (!settings.quality.empty()) picture.HighQualityInterpolation(settings.quality != "nearest");

    c32bppDIB canvas;
    // The canvas keeps its own device context so the drawing below has a DC to draw into.
    canvas.ManageOwnDC(true);
    if (!canvas.InitializeDIB(settings.width, settings.height)) {
        fail(names[0], "canvas too large");
        return kExitFailure;
    }
    // LoadDIBinDC(true) gives the DC drawn into; the call with false follows once the drawing is
    // done and before the bits are touched for the last time.
    const gdi::HDC dc = canvas.LoadDIBinDC(true);
    if (settings.checker) {
        tessary::PaintBackground(dc, settings.width, settings.height);
    } else {
        const gdi::HBRUSH brush = gdi::CreateSolidBrush(settings.background);
        const gdi::RECT all{0, 0, settings.width, settings.height};
        gdi::FillRect(dc, &all, brush);
        gdi::DeleteObject(brush);
    }
    // The area is opaque: whatever is drawn over it stays opaque.
    std::uint8_t* bits = canvas.BitsPointer();
    // Alpha is set before the drawing and again after it, so that whatever the drawing leaves in
    // the alpha bytes, every pixel written out is opaque.
    for (std::size_t i = 0, n = std::size_t(settings.width) * std::size_t(settings.height); i < n; ++i)
        bits[i * 4 + 3] = 255;
    drawForDisplay(picture, dc, settings.width, settings.height, settings.draw);
    canvas.LoadDIBinDC(false);
    for (std::size_t i = 0, n = std::size_t(settings.width) * std::size_t(settings.height); i < n; ++i)
        bits[i * 4 + 3] = 255;
    // Marking the canvas as having no alpha makes the writers treat it as opaque.
    canvas.Alpha(false);
    // Default save options: quality 90, no TGA flags, no PNG properties, and Auto colours.
    return writeOutput(canvas, names[1], ext);
}

// --- apply -------------------------------------------------------------------------------

// One operation of `apply`, checked before anything is read: its words as given, for messages,
// and what it does, false with `reason` when it fails.
struct Operation {
    // As typed, such as "rotate 90"; onlyTurns and apply also read these words to recognise rotate
    // and region.
    std::string words;
    std::function<bool(c32bppDIB&, std::string& reason)> run;
};

// A picture without alpha counts as visible; otherwise any non-zero alpha byte does. A picture
// with alpha and no pixels counts as having none.
bool hasVisiblePixel(const c32bppDIB& dib) {
    if (!dib.Alpha()) return true;
    const std::uint8_t* bits = dib.BitsPointer();
    for (std::size_t i = 0, n = std::size_t(dib.Width()) * std::size_t(dib.Height()); i < n; ++i)
        if (bits[i * 4 + 3] != 0) return true;
    return false;
}

// Exactly '#' and six hex digits in either case: "#ff0000" works, while "#fff", "FF0000" and
// "#GG0000" fail.
bool parseColour(const std::string& text, gdi::COLORREF& out) {
    if (text.size() != 7 || text[0] != '#' ||
        text.find_first_not_of("0123456789abcdefABCDEF", 1) != std::string::npos)
        return false;
    const unsigned long rgb = std::strtoul(text.c_str() + 1, nullptr, 16);
    out = gdi::RGB(std::uint8_t(rgb >> 16), std::uint8_t(rgb >> 8), std::uint8_t(rgb));
    return true;
}

// The picture over its shadow on a canvas grown by the blur, picture centred on the shadow.
bool applyShadow(c32bppDIB& dib, std::int32_t depth, gdi::COLORREF colour, std::string& reason) {
    // `b` is the growth on each side: a 100-pixel-wide picture with a 120-pixel-wide shadow gives
    // b = 10, so the picture is drawn at (10, 10) onto the shadow.
    std::unique_ptr<c32bppDIB> shadow = dib.CreateDropShadow(depth, colour);
    if (!shadow) {
        reason = "no shadow could be made";
        return false;
    }
    const std::int32_t b = (shadow->Width() - dib.Width()) / 2;
    if (!dib.Render(0, b, b, 0, 0, 0, 0, 0, 0, 100, true, false, shadow.get())) {
        reason = "the picture could not be drawn over its shadow";
        return false;
    }
    // After the swap `dib` holds the picture over its shadow, and the old picture goes away with
    // `shadow`.
    dib.SwapDIBs(shadow.get());
    return true;
}

// The alpha mask as an opaque grey picture of the same size.
bool applyMask(c32bppDIB& dib, std::string& reason) {
    c32bppDIB::PixelBytes mask;
    if (!dib.GetAlphaMask(mask, false, false, false)) {
        reason = "no alpha mask";
        return false;
    }
    c32bppDIB grey;
    if (!grey.InitializeDIB(dib.Width(), dib.Height())) {
        reason = "picture too large";
        return false;
    }
    const std::size_t w = std::size_t(dib.Width());
    for (std::int32_t y = 0; y < dib.Height(); ++y) {
        // Mask bytes are indexed top-down, `w` to a row, while the grey picture's rows are stored
        // bottom-up, hence row Height-1-y.
        std::uint8_t* row = grey.BitsPointer() + std::size_t(dib.Height() - 1 - y) * std::size_t(grey.scanWidth());
        for (std::size_t x = 0; x < w; ++x) {
            const std::uint8_t a = mask.bytes[std::size_t(y) * w + x];
            // The alpha value becomes all three colour channels, with full opacity.
            row[x * 4] = row[x * 4 + 1] = row[x * 4 + 2] = a;
            row[x * 4 + 3] = 255;
        }
    }
    // Marked as having no alpha, so later operations and the writers treat the mask as opaque.
    grey.Alpha(false);
    dib.SwapDIBs(&grey);
    return true;
}

// Prints the region's rectangles, "left top right bottom" a line; the picture stays as it is. A
// picture with nothing visible has no rectangles, which stderr says, and is no failure.
bool printRegion(const c32bppDIB& dib, std::int32_t style, const std::string& in, std::string& reason) {
    // stdout is flushed first so that any lines printed by an earlier region come before this
    // message when both streams go to one terminal.
    if (!hasVisiblePixel(dib)) {
        std::fflush(stdout);
        std::fprintf(stderr, "tessary-tool: %s: region %d: no visible pixels, no rectangles\n", in.c_str(), int(style));
        return true;
    }
    const gdi::HRGN region = dib.CreateRegion(style);
    if (!region) {
        reason = "the region could not be made";
        return false;
    }
    // The first call, with no buffer, asks for the size of the data; the second fills the buffer
    // and must return that same size.
    const std::uint32_t bytes = gdi::GetRegionData(region, 0, nullptr);
    std::vector<std::uint8_t> block(bytes);
    const bool ok = bytes >= sizeof(gdi::RGNDATAHEADER) && gdi::GetRegionData(region, bytes, block.data()) == bytes;
    // The region is deleted before the result is checked, so it is freed on both paths.
    gdi::DeleteObject(region);
    if (!ok) {
        reason = "the region could not be read";
        return false;
    }
    gdi::RGNDATAHEADER header;
    std::memcpy(&header, block.data(), sizeof header);
    // Bounded by both the stated count and the bytes received, so a count larger than the data
    // cannot read past the block.
    for (std::uint32_t n = 0; n < header.nCount && sizeof header + (n + 1) * sizeof(gdi::RECT) <= bytes; ++n) {
        gdi::RECT r;
        std::memcpy(&r, block.data() + sizeof header + n * sizeof r, sizeof r);
        std::printf("%d %d %d %d\n", int(r.left), int(r.top), int(r.right), int(r.bottom));
    }
    return true;
}

struct TextSettings {
    c32bppDIB::StdFont font;
    // Background -1 means no background; the colour defaults to black, the opacity to 100; the
    // alignment numbers are those parseOperations sets.
    std::int32_t colour = 0, background = -1, alignment = 0, x = 0, y = 0, opacity = 100;
    float angle = 0.0f;
};

// "Liberation Sans 24": the name and a size in points.
bool parseFont(const std::string& text, c32bppDIB::StdFont& font) {
    // Splits at the last space so names may hold spaces: "Liberation Sans 24" gives "Liberation
    // Sans" at 24 points, while "Arial" alone, " 24" and a size of 0 or over 1000 fail.
    const auto space = text.find_last_of(' ');
    double size;
    if (space == std::string::npos || space == 0 || !parseNumber(text.substr(space + 1), size) || size <= 0 ||
        size > 1000)
        return false;
    font.Name = text.substr(0, space);
    font.Size = size;
    return true;
}

// Parses the operations from args[i] on; false (after printing why) on a wrong one.
// `help` is set when --help stands where an operation would.
bool parseOperations(const std::vector<std::string>& args, std::size_t i, const std::string& in,
                     std::vector<Operation>& ops, bool& wantsHelp) {
    // Messages start with "apply:" and the operation word.
    const auto bad = [](const std::string& op, const std::string& why) {
        std::fprintf(stderr, "tessary-tool: apply: %s: %s\n", op.c_str(), why.c_str());
        return false;
    };
    // `take` reads args[i] and moves the `i` shared with the loop below, so every operation
    // consumes its own arguments.
    const auto take = [&](std::string& value) {
        if (i >= args.size()) return false;
        value = args[i++];
        return true;
    };
    // Whatever can still fail once the picture is read is memory, unless an operation says otherwise.
    const auto add = [&](std::size_t first, std::function<bool(c32bppDIB&)> change) {
        // The words are joined from args[first] up to the current `i`, so add and addExplained
        // must be called only after the operation's last take.
        std::string words;
        for (std::size_t n = first; n < i; ++n) words += (n > first ? " " : "") + args[n];
        // The wrapper turns a plain false into the reason "not enough memory".
        ops.push_back({words, [change](c32bppDIB& d, std::string& reason) {
                           if (change(d)) return true;
                           reason = "not enough memory";
                           return false;
                       }});
    };
    // For operations that give their own reason on failure.
    const auto addExplained = [&](std::size_t first, std::function<bool(c32bppDIB&, std::string&)> run) {
        std::string words;
        for (std::size_t n = first; n < i; ++n) words += (n > first ? " " : "") + args[n];
        ops.push_back({words, std::move(run)});
    };
    // Each pass consumes one operation word and the arguments that belong to it; nothing is run
    // until the picture is read.
    while (i < args.size()) {
        const std::size_t first = i;
        const std::string op = args[i++];
        std::string a, b;
        if (op == "--help") {
            wantsHelp = true;
            return true;
        }
        if (op == "grey") {
            std::int32_t formula;
            if (!take(a) || !parseInt(a, -1000000, 1000000, formula)) return bad(op, "expected a grey formula number");
            // -1 is refused here; the help text has it mean no grey formula.
            if (formula == -1) return bad(op, "-1 is no grey formula (it means none)");
            add(first, [formula](c32bppDIB& d) { return d.MakeGrayScale(formula); });
        } else if (op == "invert") {
            add(first, [](c32bppDIB& d) { return d.MakeImageInverse(); });
        } else if (op == "transparent") {
            gdi::COLORREF colour;
            if (!take(a) || !parseColour(a, colour)) return bad(op, "expected a colour #RRGGBB");
            // --revert is taken only when it comes right after the colour.
            const bool revert = i < args.size() && args[i] == "--revert";
            if (revert) ++i;
            add(first, [colour, revert](c32bppDIB& d) { return d.MakeTransparent(colour, revert); });
        } else if (op == "mirror") {
            if (!take(a) || (a != "x" && a != "y" && a != "xy")) return bad(op, "expected x, y or xy");
            // "x" mirrors along x only, "y" along y only, "xy" along both.
            const bool x = a != "y", y = a != "x";
            add(first, [x, y](c32bppDIB& d) { return d.MirrorImage(x, y); });
        } else if (op == "rotate") {
            std::int32_t degrees;
            // Within 90 to 270 and a multiple of 90, so only 90, 180 and 270 pass.
            if (!take(a) || !parseInt(a, 90, 270, degrees) || degrees % 90 != 0)
                return bad(op, "expected 90, 180 or 270 (degrees clockwise)");
            add(first, [degrees](c32bppDIB& d) { return tessary::TurnPicture(d, degrees); });
        } else if (op == "light") {
            double percent;
            // Comparing as float also refuses values such as "1e-50" that become zero once passed
            // on as a float.
            if (!take(a) || !parseNumber(a, percent) || percent < -100 || percent > 100 || float(percent) == 0.0f)
                return bad(op, "expected a percentage from -100 to 100 other than 0");
            add(first, [percent](c32bppDIB& d) { return d.MakeLighterDarker(float(percent)); });
        } else if (op == "blend") {
            gdi::COLORREF colour;
            std::int32_t opacity;
            if (!take(a) || !parseColour(a, colour)) return bad(op, "expected a colour #RRGGBB");
            if (!take(b) || !parseInt(b, 0, 100, opacity)) return bad(op, "expected an opacity from 0 to 100");
            add(first, [colour, opacity](c32bppDIB& d) { return d.BlendToColor(colour, opacity); });
        } else if (op == "shadow") {
            std::int32_t depth;
            gdi::COLORREF colour;
            if (!take(a) || !parseInt(a, 0, 10, depth)) return bad(op, "expected a blur depth from 0 to 10");
            if (!take(b) || !parseColour(b, colour)) return bad(op, "expected a colour #RRGGBB");
            addExplained(first, [depth, colour](c32bppDIB& d, std::string& reason) {
                return applyShadow(d, depth, colour, reason);
            });
        } else if (op == "trim") {
            addExplained(first, [](c32bppDIB& d, std::string& reason) {
                if (!hasVisiblePixel(d)) {
                    reason = "the picture has no visible pixels";
                    return false;
                }
                // The emptiness check comes first so an all-transparent picture gets its own
                // reason rather than a memory one.
                if (d.TrimImage(true, 0)) return true;
                reason = "not enough memory";
                return false;
            });
        } else if (op == "mask") {
            addExplained(first, applyMask);
        } else if (op == "region") {
            std::int32_t style;
            if (!take(a) || !parseInt(a, 0, 2, style)) return bad(op, "expected a style 0, 1 or 2");
            // IN is captured for region's message; the picture is left as it is, so later
            // operations see it unchanged.
            addExplained(first, [style, in](c32bppDIB& d, std::string& reason) {
                return printRegion(d, style, in, reason);
            });
        } else if (op == "text") {
            TextSettings t;
            std::string text;
            if (!take(text)) return bad(op, "expected the text");
            // A text made of nothing but line breaks is refused.
            if (text.find_first_not_of("\r\n") == std::string::npos) return bad(op, "the text is empty");
            // Lines end in CR LF on the picture, whatever the shell gave.
            std::string lines;
            for (char c : text) {
                // "a\nb" becomes "a\r\nb"; "a\r\nb" is left as it is, and a lone CR is kept.
                if (c == '\n' && (lines.empty() || lines.back() != '\r')) lines += '\r';
                lines += c;
            }
            // Text options follow the text and go on while the next word starts with "--"; the
            // next operation word ends them.
            while (i < args.size() && args[i].rfind("--", 0) == 0) {
                const std::string option = args[i++];
                std::string value;
                if (!take(value)) return bad(op, option + " needs a value");
                gdi::COLORREF colour;
                double number;
                if (option == "--font") {
                    if (!parseFont(value, t.font)) return bad(op, "expected --font \"NAME SIZE\" (size in points)");
                } else if (option == "--color" || option == "--background") {
                    if (!parseColour(value, colour)) return bad(op, option + ": expected a colour #RRGGBB");
                    (option == "--color" ? t.colour : t.background) = std::int32_t(colour);
                } else if (option == "--align") {
                    if (value == "left")
                        t.alignment = 0;
                    else if (value == "right")
                        t.alignment = 2;
                    else if (value == "centre" || value == "center")
                        t.alignment = 6;
                    else
                        return bad(op, "--align: expected left, centre or right");
                } else if (option == "--at") {
                    const auto comma = value.find(',');
                    if (comma == std::string::npos || !parseInt(value.substr(0, comma), -1000000, 1000000, t.x) ||
                        !parseInt(value.substr(comma + 1), -1000000, 1000000, t.y))
                        return bad(op, "--at: expected X,Y");
                } else if (option == "--angle") {
                    if (!parseNumber(value, number) || std::fabs(number) > 1e6) return bad(op, "--angle: expected degrees");
                    t.angle = float(number);
                } else if (option == "--opacity") {
                    if (!parseInt(value, 0, 100, t.opacity)) return bad(op, "--opacity: expected 0 to 100");
                } else {
                    return bad(op, "unknown option " + option);
                }
            }
            // The settings and the lines are captured by value, so the operation keeps them after
            // parsing ends.
            addExplained(first, [t, lines](c32bppDIB& d, std::string& reason) {
                if (d.DrawText_stdFont(&t.font, lines, t.alignment, t.x, t.y, 0, 0, t.colour, t.background,
                                       t.opacity, -1, t.angle))
                    return true;
                reason = "the text could not be drawn (a font over 8192 pixels, or a line too long to measure)";
                return false;
            });
        } else {
            return bad(op, "unknown operation");
        }
    }
    return true;
}

// apply uses this list to tell OUT from the first operation, so it must name every operation
// parseOperations accepts.
bool isOperation(const std::string& word) {
    static const char* const kNames[] = {"grey",   "invert", "transparent", "mirror", "light", "blend",
                                         "shadow", "trim",   "mask",        "region", "text",  "rotate"};
    return std::find(std::begin(kNames), std::end(kNames), word) != std::end(kNames);
}

// The clockwise turn of an operation list made of nothing but rotate, in degrees 0...270;
// nothing when it holds anything else.
std::optional<int> onlyTurns(const std::vector<Operation>& ops) {
    int total = 0;
    for (const Operation& op : ops) {
        // Reads the degrees from the words: "rotate 90" then "rotate 270" add up to 360, giving 0;
        // 180, 180 and 90 give 450, giving 90.
        if (!op.words.starts_with("rotate ")) return std::nullopt;
        total += std::atoi(op.words.c_str() + 7);
    }
    return total % 360;
}

// Written and Failed end apply with the status set; NotPossible sends it on to decoding.
enum class Lossless { Written, NotPossible, Failed };

// A JPEG turned into a JPEG without decoding it. NotPossible (nothing written, nothing said)
// when IN is no JPEG, or its size does not allow the turn and --reencode allows decoding.
Lossless turnJpeg(const std::string& in, const std::string& out, int degrees, bool reencode, int& status) {
    std::string reason;
    // The same checks as loading, so the messages match those of the decoding path.
    if (!checkReadable(in, reason)) {
        fail(in, reason);
        status = kExitFailure;
        return Lossless::Failed;
    }
    std::vector<std::uint8_t> bytes;
    const int fd = tessary::OpenFileHandle(in, true);
    const std::int64_t size = fd < 0 ? -1 : tessary::FileSizeOf(fd);
    // A file larger than kMaxImageBytes, or one that reads short, counts as unreadable.
    const bool read = size >= 0 && std::uint64_t(size) <= tessary::platform::kMaxImageBytes &&
                      tessary::ReadWholeFile(fd, std::size_t(size), bytes) && bytes.size() == std::size_t(size);
    if (fd >= 0) close(fd);
    if (!read) {
        fail(in, "could not be read");
        status = kExitFailure;
        return Lossless::Failed;
    }
    // Any input that does not look like a JPEG, such as a PNG written to a .jpg OUT, goes to the
    // decoding path instead.
    if (!tessary::platform::LooksLikeJpeg(bytes)) return Lossless::NotPossible;
    std::vector<std::uint8_t> turned;
    // A total turn of 0 skips the turn, and the input bytes are written unchanged below.
    switch (degrees == 0 ? tessary::platform::JpegTurnResult::Turned
                         : tessary::platform::TurnJpegLosslessly(bytes, degrees, turned, reason)) {
        case tessary::platform::JpegTurnResult::Turned: break;
        case tessary::platform::JpegTurnResult::NotPerfect:
            // With --reencode a turn the size does not allow decodes instead; without it the
            // reason names the option.
            if (reencode) return Lossless::NotPossible;
            fail(in, reason + " (--reencode decodes, turns and encodes it again)");
            status = kExitFailure;
            return Lossless::Failed;
        case tessary::platform::JpegTurnResult::Failed:
            fail(in, reason);
            status = kExitFailure;
            return Lossless::Failed;
    }
    if (degrees == 0) turned = std::move(bytes);  // turns that add up to none
    // As in writeOutput: past a file-size limit the write fails instead of the signal ending the
    // tool mid-write.
    std::signal(SIGXFSZ, SIG_IGN);
    if (!tessary::platform::ReplaceFile(out, turned, tessary::platform::ReadOnlyTarget::Replace, &reason)) {
        fail(out, reason);
        status = kExitFailure;
        return Lossless::Failed;
    }
    status = 0;
    return Lossless::Written;
}

// The line reads: [--force | --reencode]... IN [OUT] OPERATION...; the flags count only before IN.
int apply(const std::vector<std::string>& args) {
    std::size_t i = 0;
    bool force = false, reencode = false;
    if (i < args.size() && args[i] == "--help") return help("apply");
    for (; i < args.size() && (args[i] == "--force" || args[i] == "--reencode"); ++i)
        (args[i] == "--force" ? force : reencode) = true;
    if (i < args.size() && args[i] == "--help") return help("apply");
    // At least IN and one more word must follow the flags.
    if (args.size() < i + 2) return usage();
    const std::string in = args[i++];
    // OUT names a file with an extension; a word that names an operation is one.
    std::string out;
    // A word naming an operation, or --help, begins the operations, and OUT stays empty.
    if (!isOperation(args[i]) && args[i] != "--help") out = args[i++];
    std::vector<Operation> ops;
    bool wantsHelp = false;
    if (!parseOperations(args, i, in, ops, wantsHelp)) return kExitUsage;
    if (wantsHelp) return help("apply");
    if (ops.empty()) return usage();
    // Region prints its rectangles to stdout, so with one among the operations OUT may be left
    // out.
    const bool prints = std::any_of(ops.begin(), ops.end(), [](const Operation& op) { return op.words.starts_with("region"); });
    if (out.empty() && !prints) {
        std::fprintf(stderr, "tessary-tool: apply: an OUT file is needed unless an operation is region\n");
        return kExitUsage;
    }
    std::string ext;
    int status = 0;
    // OUT is checked before anything is read.
    if (!out.empty() && !checkOutput(out, force, ext, status)) return status;
    // The lossless path is tried only when every operation is a rotate and OUT is a JPEG; turnJpeg
    // itself decides whether IN is one.
    if (const auto degrees = onlyTurns(ops); degrees && isJpeg(ext))
        if (turnJpeg(in, out, *degrees, reencode, status) != Lossless::NotPossible) return status;
    c32bppDIB dib;
    std::string reason;
    if (!loadPicture(dib, in, reason)) {
        fail(in, reason);
        return kExitFailure;
    }
    // The operations run in order on one picture; the first failure stops before anything is
    // written, naming the operation and its position from 1, such as "trim (operation 2) failed:
    // ...".
    for (std::size_t n = 0; n < ops.size(); ++n) {
        reason.clear();
        if (!ops[n].run(dib, reason)) {
            fail(in, ops[n].words + " (operation " + std::to_string(n + 1) + ") failed: " + reason);
            return kExitFailure;
        }
    }
    std::fflush(stdout);
    // Without OUT the operations only print, and the status is 0.
    return out.empty() ? 0 : writeOutput(dib, out, ext);
}

}  // namespace

// Global options may stand anywhere on the line; they are taken out before the command is chosen.
int main(int argc, char** argv) {
    // Before anything can start a thread: decoding helpers are forked from this process.
    tessary::platform::StartDecodeSpawner();
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--no-imaging") {
            ::setenv("TESSARY_IMAGING", "", 1);  // set but empty: no imaging library
        } else if (arg == "--dpi" || arg.starts_with("--dpi=")) {
            std::string value;
            // Both "--dpi=150" and "--dpi 150" work; a missing value is left empty and refused
            // below.
            if (arg != "--dpi")
                value = std::string(arg.substr(6));
            else if (i + 1 < argc)
                value = argv[++i];
            char* end = nullptr;
            errno = 0;
            const long dpi = value.empty() ? 0 : std::strtol(value.c_str(), &end, 10);
            // The whole text must be a decimal number: "150" passes, "150dpi" and "" fail; the
            // range and SetMetafileResolution are checked next.
            const bool number = !value.empty() && errno == 0 && end && *end == '\0';
            if (!number || dpi < tessary::platform::kMinMetafileResolution ||
                dpi > tessary::platform::kMaxMetafileResolution ||
                !tessary::platform::SetMetafileResolution(int(dpi))) {
                std::fprintf(stderr, "tessary-tool: --dpi: '%s' is not a resolution from %d to %d pixels per inch\n",
                             value.c_str(), tessary::platform::kMinMetafileResolution,
                             tessary::platform::kMaxMetafileResolution);
                return kExitUsage;
            }
        } else {
            args.emplace_back(argv[i]);
        }
    }
    if (args.empty()) return usage();
    // --help and -h count only as the first word once the global options are removed.
    if (args.front() == "--help" || args.front() == "-h") return help();
    if (args.front() == "help") {
        // "help foo" prints the usage with status 2; "help info" prints info's lines with status
        // 0.
        if (args.size() > 1 && std::none_of(std::begin(kCommandHelp), std::end(kCommandHelp),
                                            [&](const CommandHelp& h) { return args[1] == h.command; }))
            return usage();
        return help(args.size() > 1 ? args[1] : std::string());
    }
    const std::string command = args.front();
    // The command word is removed, so each command sees only its own arguments.
    args.erase(args.begin());
    if (command == "info") return info(args);
    if (command == "convert") return convert(args);
    if (command == "render") return render(args);
    if (command == "apply") return apply(args);
    // Any other command word gets the usage and status 2.
    return usage();
}
