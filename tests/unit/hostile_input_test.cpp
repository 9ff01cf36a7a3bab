// Damaged versions of real files of every format read: cut short at many lengths, bits flipped
// at fixed pseudo-random places, and header fields patched to sizes no picture has. Each load
// must end in a sound picture or a clean False with a reason, and the sanitizer builds catch
// any read, write or allocation the bytes do not justify.
#include <zlib.h>

#include <sys/wait.h>

#include <cctype>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <sstream>

#include "imaging/c32bppDIB.h"
#include "support/test_support.h"

namespace tessary {
namespace {

constexpr const char* kNoFormatReason = "not a picture in any format read here";

struct Seed {
    const char* file;
    const char* format;  // for messages and the header patches
};

// Small files, so that many variants of each stay quick under the sanitizers.
const Seed kSeeds[] = {
    {"bmp/bmpsuite/g/pal1.bmp", "bmp"},      {"bmp/bmpsuite/g/pal4rle.bmp", "bmp"},
    {"bmp/bmpsuite/g/rgb16.bmp", "bmp"},     {"png/pngsuite/basn6a08.png", "png"},
    {"png/pngsuite/basi3p02.png", "png"},    {"png/pngsuite/basn2c16.png", "png"},
    {"gif/gif-test-suite/four-colors.gif", "gif"}, {"gif/gif-test-suite/animation.gif", "gif"},
    {"ico/image-rs/images/smile.ico", "ico"}, {"ico/image-rs/images/png-32bpp-alpha.ico", "ico"},
    {"ico/faint/test-data/24bipp-6x6.cur", "ico"}, {"tga/ftrvxmtrx/rgb24_bottom_left_rle.tga", "tga"},
    {"tga/image-rs/testsuite/cmap_offset.tga", "tga"}, {"bmp/reference/bmpsuite/rgb24.jpg", "jpeg"},
};

struct Variant {
    std::string name;
    std::vector<std::uint8_t> bytes;
};

void putLE(std::vector<std::uint8_t>& b, std::size_t at, int width, std::uint32_t v) {
    for (int i = 0; i < width && at + std::size_t(i) < b.size(); ++i) b[at + std::size_t(i)] = std::uint8_t(v >> (8 * i));
}
void putBE(std::vector<std::uint8_t>& b, std::size_t at, int width, std::uint32_t v) {
    for (int i = 0; i < width && at + std::size_t(i) < b.size(); ++i)
        b[at + std::size_t(i)] = std::uint8_t(v >> (8 * (width - 1 - i)));
}
std::uint32_t getLE(const std::vector<std::uint8_t>& b, std::size_t at, int width) {
    std::uint32_t v = 0;
    for (int i = width - 1; i >= 0; --i) v = v << 8 | (at + std::size_t(i) < b.size() ? b[at + std::size_t(i)] : 0);
    return v;
}

// A header field that holds a size or an offset.
struct Field {
    const char* name;
    std::size_t offset;
    int width;  // bytes
    bool bigEndian;
    // The PNG header chunk that holds the field starts here: its CRC is made right again, so
    // that the size itself is what the decoder meets.
    std::size_t pngBase = SIZE_MAX;
};

constexpr std::uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

bool isPngAt(const std::vector<std::uint8_t>& b, std::size_t at) {
    return at + 33 <= b.size() && std::memcmp(b.data() + at, kPngSignature, 8) == 0;
}

void pngFields(std::vector<Field>& fields, std::size_t base) {
    fields.push_back({"png width", base + 16, 4, true, base});
    fields.push_back({"png height", base + 20, 4, true, base});
}

// The offset of the first image descriptor of a GIF, or 0.
std::size_t gifImageDescriptor(const std::vector<std::uint8_t>& b) {
    std::size_t at = 13;
    if (b.size() > 10 && (b[10] & 0x80)) at += 3u << ((b[10] & 7) + 1);
    while (at < b.size()) {
        if (b[at] == 0x2C) return at;
        if (b[at] != 0x21 || at + 2 >= b.size()) return 0;
        at += 2;
        while (at < b.size() && b[at] != 0) at += std::size_t(b[at]) + 1;
        ++at;
    }
    return 0;
}

std::vector<Field> headerFields(const std::vector<std::uint8_t>& b, const std::string& format) {
    std::vector<Field> fields;
    if (format == "bmp") {
        fields = {{"bmp data offset", 10, 4, false}, {"bmp width", 18, 4, false}, {"bmp height", 22, 4, false},
                  {"bmp image size", 34, 4, false}, {"bmp colours used", 46, 4, false}};
    } else if (format == "png") {
        pngFields(fields, 0);
    } else if (format == "gif") {
        fields = {{"gif screen width", 6, 2, false}, {"gif screen height", 8, 2, false}};
        if (const std::size_t d = gifImageDescriptor(b)) {
            fields.push_back({"gif image left", d + 1, 2, false});
            fields.push_back({"gif image width", d + 5, 2, false});
            fields.push_back({"gif image height", d + 7, 2, false});
        }
    } else if (format == "ico") {
        fields = {{"icon entry size", 14, 4, false}, {"icon entry offset", 18, 4, false}};
        const std::size_t image = getLE(b, 18, 4);
        if (isPngAt(b, image)) {
            pngFields(fields, image);
        } else {
            fields.push_back({"icon bitmap width", image + 4, 4, false});
            fields.push_back({"icon bitmap height", image + 8, 4, false});
        }
    } else if (format == "tga") {
        fields = {{"tga colour map length", 5, 2, false}, {"tga width", 12, 2, false}, {"tga height", 14, 2, false}};
    } else if (format == "jpeg") {
        for (std::size_t i = 2; i + 9 < b.size(); ++i)
            if (b[i] == 0xFF && b[i + 1] >= 0xC0 && b[i + 1] <= 0xC2) {
                fields = {{"jpeg height", i + 5, 2, true}, {"jpeg width", i + 7, 2, true}};
                break;
            }
    }
    return fields;
}

void patch(std::vector<std::uint8_t>& b, const Field& f, std::uint32_t value) {
    if (f.bigEndian)
        putBE(b, f.offset, f.width, value);
    else
        putLE(b, f.offset, f.width, value);
    if (f.pngBase != SIZE_MAX && f.pngBase + 33 <= b.size()) {
        const auto crc = std::uint32_t(crc32(0, b.data() + f.pngBase + 12, 17));
        putBE(b, f.pngBase + 29, 4, crc);
    }
}

std::vector<Variant> variantsOf(const std::vector<std::uint8_t>& original, const std::string& format) {
    std::vector<Variant> out;
    const std::size_t size = original.size();
    // Every length through the headers, then spread over the rest.
    const std::size_t stride = std::max<std::size_t>(1, size / 48);
    for (std::size_t n = 0; n < size; n += n < 96 ? 1 : stride)
        out.push_back({"cut to " + std::to_string(n), {original.begin(), original.begin() + std::ptrdiff_t(n)}});
    out.push_back({"cut to " + std::to_string(size - 1), {original.begin(), original.end() - 1}});

    std::mt19937 random(20261213);  // the sequence of a seeded mt19937 is fixed by the standard
    for (int i = 0; i < 160; ++i) {
        Variant v{"bits flipped at", original};
        const unsigned flips = 1 + random() % 4;
        for (unsigned k = 0; k < flips; ++k) {
            const std::size_t at = random() % size;
            v.bytes[at] ^= std::uint8_t(1u << (random() % 8));
            v.name += ' ';
            v.name += std::to_string(at);
        }
        out.push_back(std::move(v));
    }

    const std::vector<Field> fields = headerFields(original, format);
    for (const Field& f : fields) {
        const std::vector<std::uint32_t> values =
            f.width == 4 ? std::vector<std::uint32_t>{0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0x10000, 65535, 0}
                         : std::vector<std::uint32_t>{0xFFFF, 0x8000, 0x7FFF, 0};
        for (std::uint32_t value : values) {
            std::ostringstream name;
            name << f.name << " = 0x" << std::hex << value;
            Variant v{name.str(), original};
            patch(v.bytes, f, value);
            out.push_back(std::move(v));
        }
    }
    // Width and height huge together: their product is what overflows.
    for (std::size_t i = 0; i + 1 < fields.size(); ++i) {
        const Field& w = fields[i];
        const Field& h = fields[i + 1];
        if (std::strstr(w.name, "width") == nullptr || std::strstr(h.name, "height") == nullptr) continue;
        for (std::uint32_t value : {w.width == 4 ? 0x7FFFFFFFu : 0xFFFFu, w.width == 4 ? 0x10000u : 0x8000u}) {
            std::ostringstream name;
            name << w.name << " and height = 0x" << std::hex << value;
            Variant v{name.str(), original};
            patch(v.bytes, w, value);
            patch(v.bytes, h, value);
            out.push_back(std::move(v));
        }
    }
    return out;
}

// The variant still opens with its format's signature, so the loader knows what it is reading.
bool signatureIntact(const std::vector<std::uint8_t>& b, const std::string& format) {
    auto starts = [&](std::initializer_list<std::uint8_t> s) {
        return b.size() >= s.size() && std::equal(s.begin(), s.end(), b.begin());
    };
    if (format == "png") return starts({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A});
    if (format == "gif") {
        // The version is part of the signature: "GIF8xa" is no GIF (letters in either case).
        if (b.size() < 6) return false;
        std::string head(b.begin(), b.begin() + 6);
        for (char& c : head) c = char(std::tolower(static_cast<unsigned char>(c)));
        return head == "gif87a" || head == "gif89a";
    }
    if (format == "bmp") return starts({'B', 'M'});
    if (format == "jpeg") return starts({0xFF, 0xD8});
    return false;
}

struct Outcome {
    bool loaded;
    std::string reason;
};

// What is wrong with the state a load left behind, or an empty text.
std::string checkState(const c32bppDIB& dib, bool loaded) {
    if (loaded) {
        if (dib.Handle() == 0 || dib.Width() <= 0 || dib.Height() <= 0 || dib.BitsPointer() == nullptr)
            return "True without a picture";
        return {};
    }
    if (dib.Handle() != 0) return "False with a handle";
    if (dib.ImageType() != srcNothing) return "False with image type " + std::to_string(dib.ImageType());
    if (dib.Alpha()) return "False with alpha set";
    if (dib.LastLoadError().empty()) return "False without a reason";
    return {};
}

// Loads a variant from an array and, as the viewer and the tool do, from a file (PNG is read
// straight from the open file there: a path of its own); answers what is wrong, or an empty text.
std::string checkLoad(std::vector<std::uint8_t> bytes, const std::filesystem::path& scratch, Outcome& outcome) {
    c32bppDIB dib;
    outcome.loaded = dib.LoadPicture_Stream(bytes);
    outcome.reason = dib.LastLoadError();
    std::string fault = checkState(dib, outcome.loaded);
    if (!fault.empty() || bytes.size() <= 56) return fault;

    test::writeFile(scratch, bytes);
    c32bppDIB fromFile;
    const bool loaded = fromFile.LoadPicture_File(scratch.string());
    fault = checkState(fromFile, loaded);
    if (!fault.empty()) return "from a file: " + fault;
    if (loaded != outcome.loaded || fromFile.Width() != dib.Width() || fromFile.Height() != dib.Height())
        return "a file and an array of the same bytes load differently";
    return {};
}

class HostileInputTest : public test::LeakCheckedTest {
protected:
    // Runs every variant of every seed; `extra` may add a complaint about an outcome. Failures
    // are summed up per seed and kind of damage, with the first few named.
    void runAll(const std::function<std::string(const Variant&, const std::string&, const Outcome&)>& extra) {
        std::map<std::string, std::vector<std::string>> failures;
        std::size_t total = 0;
        const test::TempDir dir;
        for (const Seed& seed : kSeeds) {
            const std::vector<std::uint8_t> original = test::readFile(test::testdata(seed.file));
            ASSERT_GE(original.size(), 20u) << seed.file << " missing from the test data";
            for (const Variant& v : variantsOf(original, seed.format)) {
                Outcome outcome;
                std::string fault = checkLoad(v.bytes, dir / "variant", outcome);
                if (fault.empty()) fault = extra(v, seed.format, outcome);
                if (fault.empty()) continue;
                const std::string kind = v.name.rfind("cut", 0) == 0 ? "cut" : v.name.rfind("bits", 0) == 0 ? "bits flipped" : "header";
                failures[std::string(seed.file) + " (" + kind + ")"].push_back(v.name + ": " + fault);
                ++total;
            }
        }
        std::string shown;
        for (const auto& [group, list] : failures) {
            shown += "\n  " + group + ": " + std::to_string(list.size()) + " variant(s), e.g.";
            for (std::size_t i = 0; i < list.size() && i < 3; ++i) shown += "\n    " + list[i];
        }
        EXPECT_EQ(total, 0u) << "variants failed:" << shown;
    }
};

TEST_F(HostileInputTest, DamagedFilesLoadSoundlyOrFailCleanly) {
    runAll([](const Variant&, const std::string&, const Outcome&) { return std::string(); });
}

// A file that opens with a known signature is that format's to explain: a failure names the
// fault rather than falling back to the answer for unknown bytes.
TEST_F(HostileInputTest, RecognisedFormatsExplainTheirFailure) {
    runAll([](const Variant& v, const std::string& format, const Outcome& outcome) {
        if (outcome.loaded || !signatureIntact(v.bytes, format) || outcome.reason != kNoFormatReason)
            return std::string();
        return std::string("reason is only \"") + kNoFormatReason + "\"";
    });
}

// The tool names the file and the reason on one line and fails.
TEST(HostileInputToolTest, InfoPrintsTheReasonForDamagedFiles) {
    test::TempDir dir;
    struct Case {
        const char* seed;
        const char* name;
        std::function<void(std::vector<std::uint8_t>&)> damage;
    };
    const Case cases[] = {
        {"png/pngsuite/basn6a08.png", "short.png", [](auto& b) { b.resize(60); }},
        {"gif/gif-test-suite/animation.gif", "empty.gif", [](auto& b) { putLE(b, gifImageDescriptor(b) + 5, 2, 0); }},
        {"bmp/bmpsuite/g/pal4rle.bmp", "wide.bmp", [](auto& b) { putLE(b, 18, 4, 0x7FFFFFFF); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> bytes = test::readFile(test::testdata(c.seed));
        ASSERT_GT(bytes.size(), 60u);
        c.damage(bytes);
        const std::string file = (dir / c.name).string();
        test::writeFile(file, bytes);

        c32bppDIB dib;
        ASSERT_FALSE(dib.LoadPicture_File(file, 256, 256, false, 32));  // as the tool loads
        const std::string reason = dib.LastLoadError();
        ASSERT_FALSE(reason.empty());

        const std::string err = (dir / "stderr").string(), out = (dir / "stdout").string();
        const std::string command = std::string(TESSARY_TOOL) + " info " + file + " >" + out + " 2>" + err;
        const int raw = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(raw));
        EXPECT_NE(WEXITSTATUS(raw), 0);
        const auto text = test::readFile(err);
        EXPECT_EQ(std::string(text.begin(), text.end()), "tessary-tool: " + file + ": " + reason + "\n");
        EXPECT_TRUE(test::readFile(out).empty());
    }
}

}  // namespace
}  // namespace tessary
