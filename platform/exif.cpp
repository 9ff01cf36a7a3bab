/*
 * Pulls camera facts out of a photo's embedded EXIF block. FindExifBlock walks a JPEG's segments
 * or a PNG's chunks, or takes a TIFF file whole, and answers the span that ReadExif parses.
 * ReadExif checks the TIFF header for byte order and magic, then lets Block list IFD0's entries
 * and those of the one Exif directory IFD0 points to. Block's entries carry value offsets that are
 * already bounds-checked, which its integer, rational and text readers rely on. DescribeExif turns
 * the resulting ExifFacts into display lines.
 */
#include "platform/exif.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/byte_reader.h"
#include "base/checked_size.h"

namespace tessary::platform {

namespace {

// Field types of a directory entry and their sizes in bytes (0: a type we never read).
enum : std::uint16_t { kByte = 1, kAscii = 2, kShort = 3, kLong = 4, kRational = 5 };
// Sizes of all twelve TIFF field types, so that the bounds check in directory() covers any entry;
// only types 1 to 5 are ever read, and an unknown type gives 0 and the entry is skipped.
constexpr std::uint32_t typeSize(std::uint16_t type) {
    switch (type) {
        case 1: case 2: case 6: case 7: return 1;
        case 3: case 8: return 2;
        case 4: case 9: case 11: return 4;
        case 5: case 10: case 12: return 8;
        default: return 0;
    }
}

// Texts longer than this are someone else's data (maker notes, padding): cut.
constexpr std::size_t kMostTextBytes = 200;

enum Tag : std::uint16_t {
    kMake = 0x010F, kModel = 0x0110, kOrientation = 0x0112, kDateTime = 0x0132, kExifPointer = 0x8769,
    kExposureTime = 0x829A, kFNumber = 0x829D, kIso = 0x8827, kDateTimeOriginal = 0x9003,
    kFocalLength = 0x920A, kFocalLength35 = 0xA405, kLensMake = 0xA433, kLensModel = 0xA434,
};

// One directory entry reduced to what the readers need; valueOffset is absolute within the block,
// whether the value sits in the entry or elsewhere.
struct Entry {
    std::uint16_t tag, type;
    std::uint32_t count;
    std::size_t valueOffset;  // in the block, already checked to hold count * size bytes
};

// A read-only view of the TIFF block in one byte order; every read goes through a fresh
// ByteReader, so no position is shared between calls.
class Block {
public:
    Block(std::span<const std::uint8_t> bytes, bool big) : bytes_(bytes), big_(big) {}

    // The entries of the directory at `offset` that lie wholly inside the block, in order; a
    // directory cut short gives the entries before the cut.
    std::vector<Entry> directory(std::uint32_t offset) const {
        std::vector<Entry> entries;
        ByteReader r(bytes_);
        if (!r.seek(offset)) return entries;
        // Each entry is 12 bytes: tag, type, count and a 4-byte value or offset.
        const auto count = r.u16(big_);
        if (!count) return entries;
        for (unsigned i = 0; i < *count; ++i) {
            const std::size_t at = r.position();
            const auto tag = r.u16(big_), type = r.u16(big_);
            const auto n = r.u32(big_);
            const auto inline4 = r.u32(big_);
            // The reader ran out mid-entry: the entries gathered so far are kept.
            if (!tag || !type || !n || !inline4) break;
            const std::uint32_t size = typeSize(*type);
            // Unknown types and empty values are skipped, not fatal, so later entries are still
            // read.
            if (size == 0 || *n == 0) continue;
            const CheckedSize total = CheckedSize(size) * *n;
            // Four bytes or fewer sit in the entry itself, longer values where it points.
            const CheckedSize where = total.fitsIn(4) ? CheckedSize(at + 8) : CheckedSize(*inline4);
            // Checked arithmetic: an offset near 2^32 plus its length cannot wrap around and pass.
            if (!(where + total).fitsIn(bytes_.size())) continue;
            entries.push_back({*tag, *type, *n, std::size_t(where.raw())});
        }
        return entries;
    }

    // Reads only the first value of the entry; the seek cannot fail because valueOffset was
    // checked when the entry was listed.
    std::optional<std::uint32_t> integer(const Entry& e) const {
        ByteReader r(bytes_);
        r.seek(e.valueOffset);
        if (e.type == kShort) {
            const auto v = r.u16(big_);
            return v ? std::optional<std::uint32_t>(*v) : std::nullopt;
        }
        if (e.type == kLong) return r.u32(big_);
        if (e.type == kByte) return r.u8();
        return std::nullopt;
    }

    std::optional<ExifRational> rational(const Entry& e) const {
        if (e.type != kRational) return std::nullopt;
        ByteReader r(bytes_);
        r.seek(e.valueOffset);
        const auto num = r.u32(big_), den = r.u32(big_);
        // A zero denominator is refused here, which keeps ExifRational's rule that value() never
        // divides by zero.
        if (!num || !den || *den == 0) return std::nullopt;
        return ExifRational{*num, *den};
    }

    // An ASCII value up to its first NUL, trailing spaces gone, control bytes as '?'.
    std::string text(const Entry& e) const {
        if (e.type != kAscii) return {};
        ByteReader r(bytes_);
        r.seek(e.valueOffset);
        // At most 200 bytes are taken even when the count claims more; the bytes were already
        // checked to lie inside the block.
        const auto raw = r.take(std::min<std::uint64_t>(e.count, kMostTextBytes));
        if (!raw) return {};
        std::string s;
        for (std::uint8_t c : *raw) {
            if (c == 0) break;
            s += c < 0x20 || c == 0x7F ? '?' : char(c);
        }
        while (!s.empty() && s.back() == ' ') s.pop_back();
        while (!s.empty() && s.front() == ' ') s.erase(s.begin());
        return s;
    }

private:
    std::span<const std::uint8_t> bytes_;
    bool big_;
};

bool startsWith(std::span<const std::uint8_t> bytes, const char* prefix, std::size_t n) {
    return bytes.size() >= n && std::memcmp(bytes.data(), prefix, n) == 0;
}

// Prints with a fixed number of decimals, then drops trailing zeros and a bare point: 2.80 with 1
// decimal gives "2.8", 50.0 gives "50". With 0 decimals there is no point, so nothing is trimmed.
std::string trimmedNumber(double v, int decimals) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, v);
    std::string s = buffer;
    if (s.find('.') != std::string::npos) {
        while (s.back() == '0') s.pop_back();
        if (s.back() == '.') s.pop_back();
    }
    return s;
}

// "2021:05:04 10:11:12" -> "2021-05-04 10:11:12"; other shapes as written.
std::string readableDate(std::string date) {
    // Only the date's two separators change; a string shorter than 10 bytes or with other
    // separators is returned unchanged.
    if (date.size() >= 10 && date[4] == ':' && date[7] == ':') date[4] = date[7] = '-';
    return date;
}

}  // namespace

// "MM" means big-endian and "II" little-endian; both are followed by 42 and the offset of IFD0 in
// the same byte order.
std::optional<ExifFacts> ReadExif(std::span<const std::uint8_t> tiff) {
    ByteReader r(tiff);
    bool big;
    if (startsWith(tiff, "MM", 2))
        big = true;
    else if (startsWith(tiff, "II", 2))
        big = false;
    else
        return std::nullopt;
    r.skip(2);
    const auto magic = r.u16(big);
    const auto ifd0 = r.u32(big);
    if (!magic || *magic != 42 || !ifd0) return std::nullopt;
    const Block block(tiff, big);
    ExifFacts facts;
    facts.bigEndian = big;
    std::optional<std::uint32_t> exifIfd;
    // A tag that appears twice is read twice, and the later value wins.
    for (const Entry& e : block.directory(*ifd0)) {
        switch (e.tag) {
            case kMake: facts.make = block.text(e); break;
            case kModel: facts.model = block.text(e); break;
            case kDateTime: facts.dateTime = block.text(e); break;
            case kExifPointer:
                // Only a LONG pointer is followed; of any other type the Exif directory is
                // ignored.
                if (e.type == kLong) exifIfd = block.integer(e);
                break;
            case kOrientation:
                if (e.type == kShort || e.type == kLong) {
                    const auto o = block.integer(e);
                    // An unreadable or out-of-range value falls back to 1 (upright), but the
                    // offset and width below are still recorded so that the tag can be rewritten.
                    facts.orientation = o && *o >= 1 && *o <= 8 ? int(*o) : 1;
                    facts.orientationOffset = e.valueOffset;
                    // 2 for SHORT, 4 for LONG, which tells a writer how many bytes to replace.
                    facts.orientationWidth = typeSize(e.type);
                }
                break;
            default: break;
        }
    }
    // Only IFD0 may point here, and this directory's own pointers are not followed: no cycle.
    if (exifIfd && *exifIfd != *ifd0) {
        for (const Entry& e : block.directory(*exifIfd)) {
            switch (e.tag) {
                case kExposureTime: facts.exposureTime = block.rational(e); break;
                case kFNumber: facts.fNumber = block.rational(e); break;
                case kFocalLength: facts.focalLength = block.rational(e); break;
                case kIso: facts.iso = block.integer(e); break;
                case kFocalLength35: facts.focalLength35mm = block.integer(e); break;
                case kDateTimeOriginal: facts.dateTimeOriginal = block.text(e); break;
                case kLensMake: facts.lensMake = block.text(e); break;
                case kLensModel: facts.lensModel = block.text(e); break;
                default: break;
            }
        }
    }
    return facts;
}

// Each branch gives up at the first malformed length rather than guessing, answering an empty
// span.
std::span<const std::uint8_t> FindExifBlock(std::span<const std::uint8_t> file) {
    if (startsWith(file, "\xFF\xD8", 2)) {
        ByteReader r(file);
        r.skip(2);
        for (;;) {
            const auto lead = r.u8();
            // Every segment must start with 0xFF; any repeated 0xFF fill bytes after it are
            // skipped before the marker byte.
            if (!lead || *lead != 0xFF) return {};
            std::optional<std::uint8_t> marker;
            do marker = r.u8();
            while (marker && *marker == 0xFF);
            // SOS starts the compressed data and EOI ends the file: an Exif segment after either
            // is not looked for.
            if (!marker || *marker == 0xDA || *marker == 0xD9) return {};
            // TEM and the restart markers carry no length field.
            if (*marker == 0x01 || (*marker >= 0xD0 && *marker <= 0xD7)) continue;
            const auto length = r.u16be();
            // The length counts its own two bytes: 0x0010 means 14 bytes of payload, and a value
            // below 2 is malformed.
            if (!length || *length < 2) return {};
            const auto payload = r.take(*length - 2u);
            if (!payload) return {};
            // The six-byte "Exif" header, two NULs included, is dropped so that the span starts at
            // the TIFF byte-order mark.
            if (*marker == 0xE1 && startsWith(*payload, "Exif\0\0", 6)) return payload->subspan(6);
        }
    }
    if (startsWith(file, "\x89PNG\r\n\x1A\n", 8)) {
        ByteReader r(file);
        r.skip(8);
        for (;;) {
            const auto length = r.u32be();
            const auto type = r.take(4);
            if (!length || !type) return {};
            const auto data = r.take(*length);
            // Each chunk's 4-byte CRC is skipped without being checked.
            if (!data || !r.skip(4)) return {};  // the CRC
            if (startsWith(*type, "eXIf", 4)) return *data;
            // eXIf only counts before the image data, so the search stops at IDAT or IEND.
            if (startsWith(*type, "IDAT", 4) || startsWith(*type, "IEND", 4)) return {};
        }
    }
    // A TIFF file's own header is the EXIF block's header, so the whole file is the block.
    if (startsWith(file, "II*\0", 4) || startsWith(file, "MM\0*", 4)) return file;
    return {};
}

std::vector<std::string> DescribeExif(const ExifFacts& f) {
    std::vector<std::string> lines;
    // Models often repeat the maker's name ("Canon" / "Canon EOS 5D"): said once.
    std::string camera = f.model;
    // The model stands alone when it starts with the whole make or with its first word. Make
    // "NIKON CORPORATION" and model "NIKON D750": the first word "NIKON" matches, giving "NIKON
    // D750". Make "Canon" and model "EOS 5D" gives "Canon EOS 5D", and an empty model gives the
    // make alone.
    if (!f.make.empty() && camera.compare(0, f.make.size(), f.make) != 0 &&
        camera.compare(0, f.make.find(' '), f.make.substr(0, f.make.find(' '))) != 0)
        camera = camera.empty() ? f.make : f.make + " " + camera;
    if (!camera.empty()) lines.push_back("Camera: " + camera);
    std::string lens = f.lensModel;
    if (!f.lensMake.empty() && lens.compare(0, f.lensMake.size(), f.lensMake) != 0)
        lens = lens.empty() ? f.lensMake : f.lensMake + " " + lens;
    if (!lens.empty()) lines.push_back("Lens: " + lens);

    std::string exposure;
    // Parts are joined with two spaces: "1/200 s  f/2.8  ISO 100".
    const auto add = [&exposure](const std::string& part) { exposure += (exposure.empty() ? "" : "  ") + part; };
    // A numerator of 0 is skipped, which also keeps 1/t below from dividing by zero.
    if (f.exposureTime && f.exposureTime->numerator > 0) {
        const double t = f.exposureTime->value();
        // Short times as the fraction cameras display, longer ones in seconds.
        if (t < 0.5)
            add("1/" + trimmedNumber(std::round(1.0 / t), 0) + " s");
        else
            add(trimmedNumber(t, 1) + " s");
    }
    if (f.fNumber && f.fNumber->numerator > 0) add("f/" + trimmedNumber(f.fNumber->value(), 1));
    if (f.iso && *f.iso > 0) add("ISO " + std::to_string(*f.iso));
    if (!exposure.empty()) lines.push_back("Exposure: " + exposure);

    if (f.focalLength && f.focalLength->numerator > 0) {
        std::string focal = "Focal length: " + trimmedNumber(f.focalLength->value(), 1) + " mm";
        if (f.focalLength35mm && *f.focalLength35mm > 0)
            focal += " (" + std::to_string(*f.focalLength35mm) + " mm on 35 mm film)";
        lines.push_back(focal);
    }
    // The shutter time is preferred over the file's own change time when both are present.
    const std::string& date = f.dateTimeOriginal.empty() ? f.dateTime : f.dateTimeOriginal;
    if (!date.empty()) lines.push_back("Taken: " + readableDate(date));
    return lines;
}

}  // namespace tessary::platform
