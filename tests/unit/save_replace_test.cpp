// Saving over what is on disk, through every file save: a refused or failed save leaves the old
// file byte for byte and nothing beside it; a replaced file keeps its permission bits; a symbolic
// link keeps pointing where it did and its target gets the new content; a hard-linked file is
// cut loose (its other names keep the old content) rather than rewritten in place.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "imaging/c32bppDIB.h"
#include "platform/gdiplus.h"
#include "platform/replace_file.h"
#include "support/test_support.h"
#include "unit/png_test_helpers.h"

namespace tessary {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct FileSave {
    const char* name;
    std::function<bool(c32bppDIB&, const std::string&)> save;
};

const FileSave kSaves[] = {
    {"bmp", [](c32bppDIB& d, const std::string& f) { return d.SaveToFile(f, false); }},
    {"png", [](c32bppDIB& d, const std::string& f) { return d.SaveToFile_PNG(f, false); }},
    {"jpg", [](c32bppDIB& d, const std::string& f) { return d.SaveToFile_JPG(f, 90, false); }},
    {"tga", [](c32bppDIB& d, const std::string& f) { return d.SaveToFile_TGA(f, false, false, false, false); }},
    // The imaging library's own file save, as the container's facade calls it.
    {"library png", [](c32bppDIB& d, const std::string& f) {
         platform::cGDIPlus bridge;
         Bytes unused;
         return bridge.SaveToPNG(f, unused, d, 0);
     }},
};

// A picture with alpha whose every encoding is some kilobytes.
void picture(c32bppDIB& dib, int w = 64, int h = 48) {
    ASSERT_TRUE(dib.InitializeDIB(w, h));
    std::uint8_t* p = dib.BitsPointer();
    for (int i = 0; i < w * h; ++i, p += 4) {
        p[3] = std::uint8_t(i * 13);
        p[0] = std::uint8_t((i * 7) % (p[3] + 1)), p[1] = std::uint8_t(i % (p[3] + 1)), p[2] = p[3];
    }
    dib.Alpha(true);
}

// Names in the folder: a save leaves nothing of its own beside the target.
std::vector<std::string> namesIn(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

mode_t modeOf(const std::string& path) {
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Writes beyond `bytes` fail with EFBIG (not a signal) while it lives: a disc that fills up.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &old_);
        oldHandler_ = ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = old_;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        ::signal(SIGXFSZ, oldHandler_);
    }

private:
    rlimit old_{};
    sighandler_t oldHandler_;
};

class SaveReplace : public test::LeakCheckedTest {
protected:
    test::TempDir dir;
    const Bytes old{'o', 'l', 'd', ' ', 'c', 'o', 'n', 't', 'e', 'n', 't'};
};

TEST_F(SaveReplace, FailedAndRefusedSavesLeaveTheOldFileByteForByte) {
    test::ImagingLibraryScope library(true);
    c32bppDIB dib;
    picture(dib);
    for (const FileSave& s : kSaves) {
        SCOPED_TRACE(s.name);
        const auto path = dir / (std::string("old.") + s.name);
        test::writeFile(path, old);
        bool saved = true;
        {
            // Every encoding is longer than this, so the write of the new file falls short.
            FileSizeLimit limit(200);
            saved = s.save(dib, path.string());
        }
        EXPECT_FALSE(saved);
        EXPECT_EQ(test::readFile(path), old);
        EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{path.filename().string()});
        std::filesystem::remove(path);
    }

    // Refused before any writing: a picture too large for TGA, PNG and JPEG without an encoder.
    const auto tga = dir / "huge.tga";
    test::writeFile(tga, old);
    c32bppDIB huge;
    ASSERT_TRUE(huge.InitializeDIB(65536, 1));
    EXPECT_FALSE(huge.SaveToFile_TGA(tga.string(), false, false, false, false));
    EXPECT_EQ(test::readFile(tga), old);

    test::ImagingLibraryScope without(false);
    test::ScopedEnv noZlib("TESSARY_ZLIB", std::string());
    c32bppDIB plain;
    picture(plain);
    for (const char* name : {"x.png", "x.jpg"}) {
        const auto path = dir / name;
        test::writeFile(path, old);
        EXPECT_FALSE(std::string(name) == "x.png" ? plain.SaveToFile_PNG(path.string(), false)
                                                  : plain.SaveToFile_JPG(path.string(), 90, false));
        EXPECT_EQ(test::readFile(path), old) << name;
    }
}

TEST_F(SaveReplace, ReplacedFilesKeepPermissionsAndLinksKeepTheirTargets) {
    test::ImagingLibraryScope library(true);
    c32bppDIB dib;
    picture(dib);
    for (const FileSave& s : kSaves) {
        SCOPED_TRACE(s.name);
        const auto folder = dir / s.name;
        std::filesystem::create_directories(folder / "real");

        const std::string privateFile = (folder / "private").string();
        test::writeFile(privateFile, old);
        ::chmod(privateFile.c_str(), 0600);
        ASSERT_TRUE(s.save(dib, privateFile));
        EXPECT_EQ(modeOf(privateFile), 0600u);
        EXPECT_NE(test::readFile(privateFile), old);
        const Bytes saved = test::readFile(privateFile);

        // A relative link into another folder: the file there is replaced, beside itself.
        const auto target = folder / "real" / "target";
        test::writeFile(target, old);
        ::chmod(target.c_str(), 0640);
        std::filesystem::create_symlink("real/target", folder / "link");
        ASSERT_TRUE(s.save(dib, (folder / "link").string()));
        EXPECT_TRUE(std::filesystem::is_symlink(folder / "link"));
        EXPECT_EQ(std::filesystem::read_symlink(folder / "link"), "real/target");
        EXPECT_EQ(test::readFile(target), saved);
        EXPECT_EQ(modeOf(target.string()), 0640u);
        EXPECT_EQ(namesIn(folder / "real"), std::vector<std::string>{"target"});

        // A dangling link: the file it names is created.
        std::filesystem::create_symlink("real/new", folder / "dangling");
        ASSERT_TRUE(s.save(dib, (folder / "dangling").string()));
        EXPECT_TRUE(std::filesystem::is_symlink(folder / "dangling"));
        EXPECT_EQ(test::readFile(folder / "real" / "new"), saved);

        // Hard links: the name saved to gets the new content, the other keeps the old one.
        test::writeFile(folder / "one", old);
        std::filesystem::create_hard_link(folder / "one", folder / "two");
        ASSERT_TRUE(s.save(dib, (folder / "one").string()));
        EXPECT_EQ(test::readFile(folder / "one"), saved);
        EXPECT_EQ(test::readFile(folder / "two"), old);
    }
}

TEST_F(SaveReplace, HelperRemovesItsTemporaryAndRefusesWhatIsNoFile) {
    const auto path = dir / "file";
    test::writeFile(path, old);
    std::string reason;
    // A fill that fails half way: the old content stays, nothing else remains.
    EXPECT_FALSE(platform::ReplaceFile(path.string(), [](int fd) {
        return ::write(fd, "partial", 7) == 7 && false;
    }, platform::ReadOnlyTarget::Refuse, &reason));
    EXPECT_EQ(test::readFile(path), old);
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"file"});

    const Bytes fresh{1, 2, 3};
    EXPECT_FALSE(platform::ReplaceFile(dir.path().string(), fresh, platform::ReadOnlyTarget::Replace, &reason));
    EXPECT_EQ(reason, "is a folder");
    std::filesystem::create_symlink("loop", dir / "loop");
    EXPECT_FALSE(platform::ReplaceFile((dir / "loop").string(), fresh, platform::ReadOnlyTarget::Replace, &reason));
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "loop"));
    EXPECT_FALSE(platform::ReplaceFile((dir / "none" / "x").string(), fresh));
    EXPECT_FALSE(std::filesystem::exists(dir / "none"));

    // A new file gets the permissions the umask leaves.
    const mode_t mask = ::umask(022);
    ASSERT_TRUE(platform::ReplaceFile((dir / "new").string(), fresh));
    ::umask(mask);
    EXPECT_EQ(modeOf((dir / "new").string()), 0644u);
    EXPECT_EQ(test::readFile(dir / "new"), fresh);

    if (::geteuid() != 0) {
        // Read-only: refused unless the caller asks to replace it; replaced, it stays read-only.
        ::chmod(path.c_str(), 0444);
        EXPECT_FALSE(platform::ReplaceFile(path.string(), fresh));
        EXPECT_EQ(test::readFile(path), old);
        EXPECT_TRUE(platform::ReplaceFile(path.string(), fresh, platform::ReadOnlyTarget::Replace));
        EXPECT_EQ(test::readFile(path), fresh);
        EXPECT_EQ(modeOf(path.string()), 0444u);
    }
}

}  // namespace
}  // namespace tessary
