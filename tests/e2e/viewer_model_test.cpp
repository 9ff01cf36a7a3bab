// The viewer's parts below the window: the folder list and its counter rules, the file-name
// lists, the stored design of the buttons and the rollover button's state machine (the last
// two need GTK, so this program starts its own Xvfb as the end-to-end tests do).
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "harness.h"
#include "imaging/picture_area.h"
#include "platform/user_interface.h"
#include "support/test_support.h"
#include "unit/png_test_helpers.h"
#include "viewer/file_lists.h"
#include "viewer/frm_main.h"
#include "viewer/zoom_view.h"
#include "viewer/navigation.h"
#include "viewer/picture_loader.h"
#include "viewer/rollover_button.h"
#include "viewer/skin.h"

namespace tessary::viewer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void touch(const fs::path& p) { test::writeFile(p, std::vector<std::uint8_t>(80, 1)); }

TEST(LineHandling, ReadsTheListAsAMultiLineEditDoes) {
    struct Case {
        const char* list;
        int count;
        std::vector<const char*> lines;  // lines 1.. count
    };
    const Case cases[] = {
        {"", 1, {""}},
        {"\n", 2, {"", ""}},
        {"a.jpg\nb.jpg\n\n", 4, {"a.jpg", "b.jpg", "", ""}},
        {"one", 1, {"one"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        EXPECT_EQ(GetLineCount(c.list), c.count);
        // The expected lines sit in a vector counted from 0 while line numbers start at 1, hence
        // the n - 1.
        for (int n = 1; n <= c.count; ++n) EXPECT_EQ(GetLineText(c.list, n), c.lines[std::size_t(n - 1)]);
        EXPECT_EQ(GetLineText(c.list, 0), "");
        EXPECT_EQ(GetLineText(c.list, c.count + 1), "");
    }
}

// Fills a folder with regular files, a folder, a named pipe and two symlinks, all with
// picture-like names, to check which entries the list keeps and in what order it gives them.
TEST(FileListBox, ListsPlainPictureFilesByNameWithoutRegardToCase) {
    test::TempDir dir;
    // The expected list below keeps the picture extensions in any letter case and also "xgif",
    // which has no dot; it leaves out ".hidden.png", "notes.txt" and "e.pngx".
    for (const char* name : {"b.png", "A.JPG", "x.GIF", "xgif", "c.Tga", "d.jpeg", ".hidden.png", "notes.txt", "e.pngx"})
        touch(dir / name);
    // A folder whose name ends in a picture extension must not be listed.
    fs::create_directory(dir / "folder.png");
    // A named pipe with a picture name must not be listed either; mkfifo returns 0 on success, and
    // the test stops if it cannot make one.
    ASSERT_EQ(mkfifo((dir / "pipe.bmp").c_str(), 0600), 0);
    // A symlink to a real file is listed under its own name, while the dangling one on the next
    // line is left out because its target does not exist.
    fs::create_symlink(dir / "b.png", dir / "link.bmp");
    fs::create_symlink(dir / "missing.bmp", dir / "dangling.bmp");

    FileListBox list;
    ASSERT_TRUE(list.SetPath(dir.path().string()));
    std::vector<std::string> names;
    for (int i = 0; i < list.ListCount(); ++i) names.push_back(list.List(i));
    // The order ignores letter case: "A.JPG" comes before "b.png" and "x.GIF" after "link.bmp".
    EXPECT_EQ(names, (std::vector<std::string>{"A.JPG", "b.png", "c.Tga", "d.jpeg", "link.bmp", "x.GIF", "xgif"}));
    // An index equal to ListCount is one past the end and reads as an empty string instead of
    // failing.
    EXPECT_EQ(list.List(list.ListCount()), "");

    // A folder it cannot be pointed at leaves it where it was.
    EXPECT_FALSE(list.SetPath(""));
    // An empty path, a missing folder and a regular file each return false and, as the next two
    // checks show, leave Path and the seven names as they were.
    EXPECT_FALSE(list.SetPath((dir / "nowhere").string()));
    EXPECT_FALSE(list.SetPath((dir / "b.png").string()));
    EXPECT_EQ(list.Path(), dir.path().string());
    EXPECT_EQ(list.ListCount(), 7);
}

// The same folder is listed twice, once with the pattern for the viewer's own decoders and once
// with the pattern used when the imaging library is present. The second pattern adds the library's
// extensions, and "h.txt" stays out of both.
TEST(FileListBox, TakesTheImagingLibrarysFormatsWhenItIsThere) {
    test::TempDir dir;
    for (const char* name : {"a.webp", "b.PNG", "c.tif", "d.tiff", "e.svg", "f.avif", "g.heic", "h.txt"})
        touch(dir / name);
    // Builds a fresh list on each call so the two patterns share nothing. EXPECT_TRUE is used
    // instead of ASSERT_TRUE because a gtest ASSERT cannot sit in a lambda that returns a value.
    const auto listed = [&](bool library) {
        FileListBox list(PictureFilePattern(library));
        EXPECT_TRUE(list.SetPath(dir.path().string()));
        std::vector<std::string> names;
        for (int i = 0; i < list.ListCount(); ++i) names.push_back(list.List(i));
        return names;
    };
    // Without the library only PNG is taken among these names, and it is matched in upper case
    // too.
    EXPECT_EQ(listed(false), (std::vector<std::string>{"b.PNG"}));
    EXPECT_EQ(listed(true),
              (std::vector<std::string>{"a.webp", "b.PNG", "c.tif", "d.tiff", "e.svg", "f.avif", "g.heic"}));
}

// Gives each test a temporary folder and a FolderNavigation whose name-line callback appends to
// nameLines. A test can then check both the last line written and whether a step wrote any line at
// all.
class Navigation : public ::testing::Test {
protected:
    Navigation() : nav([this](const std::string& line) { nameLines.push_back(line); }) {}
    // The full path of a name inside the temporary folder.
    std::string path(const char* name) const { return (dir / name).string(); }
    test::TempDir dir;
    std::vector<std::string> nameLines;
    // Declared after nameLines, so it is built after the vector its callback pushes into and
    // destroyed before that vector.
    FolderNavigation nav;
};

TEST_F(Navigation, StandsOnThePictureOpenedAndStepsToItsNeighbours) {
    // Before any folder: both steps do nothing.
    EXPECT_FALSE(nav.NextStep());
    EXPECT_FALSE(nav.PreviousStep());
    // With no path taken yet, fal() still holds its starting value "Text4".
    EXPECT_EQ(nav.fal(), "Text4");

    for (const char* n : {"a.jpg", "b.jpg", "c.jpg", "d.jpg"}) touch(dir / n);
    // TakePath sets Text1 and fal to the whole path and Text2 to the folder with a trailing slash.
    // Text3 gets the sorted names, each ended by a newline, plus one more newline; oldline is then
    // 5, the number of the empty line after the four names.
    nav.TakePath(path("b.jpg"));
    EXPECT_EQ(nav.Text1(), path("b.jpg"));
    EXPECT_EQ(nav.fal(), path("b.jpg"));
    EXPECT_EQ(nav.Text2(), dir.path().string() + "/");
    EXPECT_EQ(nav.Text3(), "a.jpg\nb.jpg\nc.jpg\nd.jpg\n\n");
    EXPECT_EQ(nav.oldline(), 5);
    // The callback receives "Name : " followed by the file name alone, without its folder.
    EXPECT_EQ(nameLines.back(), "Name : b.jpg");

    // One press of next or previous: the name it should show and the txtline expected after it.
    struct Step {
        bool next;
        const char* shows;  // nullptr: nothing
        int txtline;
    };
    // Next goes towards the start of the folder's order, previous towards its end; both stop
    // at the ends of the names.
    struct Case {
        const char* opened;
        int line;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"b.jpg", 2, {{true, "a.jpg", 1}, {true, nullptr, 1}, {false, "b.jpg", 2}, {false, "c.jpg", 3}}},
        {"c.jpg", 3, {{false, "d.jpg", 4}, {false, nullptr, 4}, {true, "c.jpg", 3}, {true, "b.jpg", 2}}},
        {"a.jpg", 1, {{true, nullptr, 1}, {false, "b.jpg", 2}}},
        {"d.jpg", 4, {{false, nullptr, 4}, {true, "c.jpg", 3}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.opened);
        // Taking another picture of the same folder only moves the walk. ForgetSelection runs
        // between cases; txtline must match the opened name's line, and oldline stays 5 because
        // the folder is the same for every case.
        nav.TakePath(path(c.opened));
        nav.ForgetSelection();
        EXPECT_EQ(nav.txtline(), c.line);
        EXPECT_EQ(nav.oldline(), 5);
        for (const Step& s : c.steps) {
            // Counts the name lines written so far, so that a step that shows nothing can be
            // checked to have written none.
            const std::size_t lines = nameLines.size();
            // What the window decodes ahead is what the step then loads.
            const auto peeked = s.next ? nav.PeekNext() : nav.PeekPrevious();
            const auto shown = s.next ? nav.NextStep() : nav.PreviousStep();
            // A peek must give the same result as the step that follows it, including nothing at
            // an end, so it must leave the position for that step to move.
            EXPECT_EQ(peeked, shown);
            if (s.shows) {
                ASSERT_TRUE(shown);
                EXPECT_EQ(*shown, path(s.shows));
                EXPECT_EQ(nav.fal(), path(s.shows));
                EXPECT_EQ(nameLines.back(), std::string("Name : ") + s.shows);
            } else {
                // At an end the step returns nothing and writes no name line.
                EXPECT_FALSE(shown);
                EXPECT_EQ(nameLines.size(), lines);
            }
            EXPECT_EQ(nav.txtline(), s.txtline);
        }
    }

    // A file the list does not take: the walk starts from the empty entry after the names.
    touch(dir / "notes.txt");
    nav.TakePath(path("notes.txt"));
    EXPECT_EQ(nav.txtline(), 5);
    EXPECT_EQ(nav.NextStep(), path("d.jpg"));
    // A picture made since the list was built is found: the list is read again.
    touch(dir / "e.jpg");
    nav.TakePath(path("e.jpg"));
    EXPECT_EQ(nav.Text3(), "a.jpg\nb.jpg\nc.jpg\nd.jpg\ne.jpg\n\n");
    EXPECT_EQ(nav.txtline(), 5);
    EXPECT_EQ(nav.NextStep(), path("d.jpg"));
    EXPECT_EQ(nav.PeekPrevious(), path("e.jpg"));
}

TEST_F(Navigation, RebuildsOnlyForAnotherFolder) {
    fs::create_directory(dir / "one");
    fs::create_directory(dir / "two");
    for (const char* n : {"one/a.png", "one/b.png", "two/y.png", "two/z.png"}) touch(dir / n);
    nav.TakePath(path("one/b.png"));
    ASSERT_TRUE(nav.NextStep());
    EXPECT_EQ(nav.txtline(), 1);
    nav.ForgetSelection();
    EXPECT_EQ(nav.selected(), "");

    // Another folder: its files only.
    nav.TakePath(path("two/y.png"));
    EXPECT_EQ(nav.Text3(), "y.png\nz.png\n\n");
    EXPECT_EQ(nav.txtline(), 1);
    EXPECT_EQ(nameLines.back(), "Name : y.png");

    // A dropped or pasted picture moves the walk only: the path to reload and the name line stay.
    const std::size_t lines = nameLines.size();
    // StandOnPicture rebuilds the list for the "one" folder and stands on a.png. Meanwhile fal,
    // Text1 and the name lines keep their values from two/y.png.
    nav.StandOnPicture(path("one/a.png"));
    EXPECT_EQ(nav.Text3(), "a.png\nb.png\n\n");
    EXPECT_EQ(nav.txtline(), 1);
    EXPECT_EQ(nav.fal(), path("two/y.png"));
    EXPECT_EQ(nav.Text1(), path("two/y.png"));
    EXPECT_EQ(nameLines.size(), lines);
    EXPECT_EQ(nav.PreviousStep(), path("one/b.png"));

    // A folder without pictures: one empty entry, and the steps do nothing.
    fs::create_directory(dir / "empty");
    nav.TakePath(path("empty/readme.txt"));
    EXPECT_EQ(nav.Text3(), "\n");
    EXPECT_EQ(nav.txtline(), 1);
    EXPECT_FALSE(nav.NextStep());
    EXPECT_FALSE(nav.PreviousStep());
}

TEST(FileListBox, SortsNamesAsTheDesktopDoes) {
    struct Case {
        std::vector<std::string> names, sorted;
    };
    // The first case shows that runs of digits compare by value, so img2 comes before img10. The
    // second shows that letter case does not decide the order: apple, b, Beta, Zoo.
    const Case cases[] = {
        {{"img10.jpg", "img2.jpg", "img1.jpg", "img11.jpg"}, {"img1.jpg", "img2.jpg", "img10.jpg", "img11.jpg"}},
        {{"b.png", "Zoo.png", "apple.png", "Beta.png"}, {"apple.png", "b.png", "Beta.png", "Zoo.png"}},
        // Names the collation calls equal keep one order, whatever order they came in.
        {{"a.jpg", "A.jpg"}, {"A.jpg", "a.jpg"}},
        {{"A.jpg", "a.jpg"}, {"A.jpg", "a.jpg"}},
    };
    // Each case is taken by value because SortFileNames sorts in place and the cases array is
    // const.
    for (Case c : cases) {
        SortFileNames(c.names);
        EXPECT_EQ(c.names, c.sorted);
    }
    // A name that is no UTF-8 still gets a place; the others keep theirs.
    std::vector<std::string> names = {"z.png", "\xff.png", "a.png"};
    SortFileNames(names);
    ASSERT_EQ(names.size(), 3u);
    // std::erase removes the invalid name wherever it was placed, so the check below covers only
    // the order of the other names.
    std::erase(names, "\xff.png");
    EXPECT_EQ(names, (std::vector<std::string>{"a.png", "z.png"}));
}

TEST(CommandLine, PicksThePictureFromTheArguments) {
    test::TempDir dir;
    const std::string d = dir.path().string();
    touch(dir / "my picture.png");
    touch(dir / "one.png");
    touch(dir / "two.png");
    touch(dir / "50% off.png");
    struct Case {
        const char* what;
        std::vector<std::string> arguments;
        std::string picture;
    };
    const Case cases[] = {
        {"nothing", {}, ""},
        {"one path", {d + "/one.png"}, d + "/one.png"},
        {"a name split by the shell, quoted", {"\"" + d + "/my", "picture.png\""}, d + "/my picture.png"},
        {"relative to the working folder", {"one.png"}, d + "/one.png"},
        {"two files from a file manager", {d + "/one.png", d + "/two.png"}, d + "/one.png"},
        {"the first that is a file", {d + "/gone.png", d + "/two.png", d + "/one.png"}, d + "/two.png"},
        {"none names a file: the joined line", {d + "/x", "y"}, d + "/x y"},
        {"one missing file", {d + "/gone.png"}, d + "/gone.png"},
        {"a URI", {"file://" + d + "/one.png"}, d + "/one.png"},
        {"an escaped URI", {"file://" + d + "/50%25%20off.png"}, d + "/50% off.png"},
        {"several URIs", {"file://" + d + "/two.png", "file://" + d + "/one.png"}, d + "/two.png"},
        {"a folder is no file", {d, d + "/one.png"}, d + "/one.png"},
    };
    // d is passed as the working folder, against which the relative "one.png" is resolved.
    for (const Case& c : cases) EXPECT_EQ(PictureFromArguments(c.arguments, d), c.picture) << c.what;
}

TEST(CommandLine, RemovesEveryDoubleQuote) {
    struct Case {
        const char* entire;
        const char* result;
    };
    const Case cases[] = {{"\"/a b/c.png\"", "/a b/c.png"}, {"\"\"\"", ""}, {"plain", "plain"}, {"", ""}};
    // Every double quote goes, three in a row included, and an empty text stays empty.
    for (const Case& c : cases) EXPECT_EQ(RemoveString(c.entire, "\""), c.result) << c.entire;
}

// StartupTimeOf reads the decimal digits after the last "_TIME" mark and gives 0 for no usable
// time. That covers no mark, no digits, trailing letters, a value of 2^32 (4294967296), an empty
// id and a null pointer; 4294967295, the largest 32-bit value, is kept.
TEST(CommandLine, ReadsTheTimeOfTheStartUpNotification) {
    const std::pair<const char*, std::uint32_t> cases[] = {
        {"files-4242-host-tessary-0_TIME81234", 81234u},
        {"launcher_TIME5_TIME77", 77u},     // the last mark counts
        {"no-time-here", 0u},               {"x_TIME", 0u},
        {"x_TIME12abc", 0u},                {"x_TIME4294967296", 0u},  // past 32 bits
        {"x_TIME4294967295", 4294967295u},  {"", 0u},
    };
    for (const auto& [id, time] : cases) EXPECT_EQ(StartupTimeOf(id), time) << id;
    EXPECT_EQ(StartupTimeOf(nullptr), 0u);
}

TEST(FileNameLists, ReadsLocalFilesFromUriLists) {
    struct Case {
        const char* text;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {"file:///tmp/a.png\r\nfile:///tmp/b%20c.png\r\n", {"/tmp/a.png", "/tmp/b c.png"}},
        {"# comment\r\nhttp://example.invalid/x.png\r\nfile:///tmp/d.png", {"/tmp/d.png"}},
        {"copy\nfile:///tmp/e.png\nfile:///tmp/f.png", {"/tmp/e.png", "/tmp/f.png"}},
        {"just text", {}},
        {"", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(FileNamesFromUriList(c.text), c.names) << c.text;

    // GetDroppedFileNames returns false for a null pointer, for default DropData and for data
    // without a file URI. On success it replaces Files instead of appending, as the "stale" entry
    // shows.
    EXPECT_FALSE(GetDroppedFileNames(nullptr));
    DropData none;
    EXPECT_FALSE(GetDroppedFileNames(&none));
    DropData noFiles{true, "http://example.invalid/a.png\r\n", {}};
    EXPECT_FALSE(GetDroppedFileNames(&noFiles));
    DropData files{true, "file:///tmp/one.png\r\nfile:///tmp/two.png\r\n", {"stale"}};
    ASSERT_TRUE(GetDroppedFileNames(&files));
    EXPECT_EQ(files.Files, (std::vector<std::string>{"/tmp/one.png", "/tmp/two.png"}));
}

// --- Loading off the window's thread -------------------------------------------------------

// A decoder that holds every decode until the test lets it go, and notes the order they began.
class HeldDecodes {
public:
    // Runs on a loader worker. It records the job's path and the address of its abandoned flag,
    // wakes any waiter, and, if the job asks for a preview of positive width, hands a 1x1 preview
    // to the sink with the mutex released, so the sink may call Wake, which takes the same mutex,
    // without deadlock.
    std::unique_ptr<c32bppDIB> Decode(const DecodeJob& job, const PreviewSink& preview) {
        std::unique_lock lock(mutex_);
        started_.push_back(job.path);
        flags_[job.path] = job.abandoned;
        changed_.notify_all();
        if (preview && job.previewWidth > 0) {
            auto first = std::make_unique<c32bppDIB>();
            first->InitializeDIB(1, 1);
            lock.unlock();
            preview(std::move(first));
            lock.lock();
        }
        // The wait releases the mutex while blocked, so the test thread can call Release, Started
        // or Abandoned meanwhile.
        changed_.wait(lock, [&] { return released_.count(job.path) > 0; });
        // rfind with position 0 is a starts-with test; a path beginning "bad" gives a failed
        // decode.
        if (job.path.rfind("bad", 0) == 0) return nullptr;
        auto picture = std::make_unique<c32bppDIB>();
        picture->InitializeDIB(2, 2);
        return picture;
    }
    // Waits up to five seconds for a decode of the path to begin. It returns false on timeout, so
    // the test's ASSERT fails instead of hanging.
    bool WaitStarted(const std::string& path) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 5s, [&] { return std::count(started_.begin(), started_.end(), path) > 0; });
    }
    // A released path stays released, so a later decode of the same path returns as soon as it
    // starts.
    void Release(const std::string& path) {
        std::lock_guard lock(mutex_);
        released_.insert(path);
        changed_.notify_all();
    }
    std::vector<std::string> Started() {
        std::lock_guard lock(mutex_);
        return started_;
    }
    // Whether the loader has given up on a decode that has started and not been released.
    bool Abandoned(const std::string& path) {
        std::lock_guard lock(mutex_);
        // at() throws if no decode of the path ever started. The stored pointer is the loader's
        // flag, so this reads its present value, and a null pointer counts as not abandoned.
        const auto* flag = flags_.at(path);
        return flag && flag->load();
    }
    // Wakes from the loader's workers.
    void Wake() {
        std::lock_guard lock(mutex_);
        ++wakes_;
        // Waking the condition lets Collect's 20 ms wait end early, so results are taken soon
        // after a worker signals.
        changed_.notify_all();
    }
    // Results until `count` of the kind have come, or five seconds.
    std::vector<LoadResult> Collect(PictureLoader& loader, std::size_t count, LoadResult::Kind kind) {
        std::vector<LoadResult> all;
        const auto end = std::chrono::steady_clock::now() + 5s;
        // Counts only results of the kind asked for; results of other kinds picked up on the way
        // are kept and returned too.
        auto counted = [&] {
            return std::size_t(std::count_if(all.begin(), all.end(), [&](const LoadResult& r) { return r.kind == kind; }));
        };
        while (counted() < count && std::chrono::steady_clock::now() < end) {
            // Each pass drains the results the loader has ready, then sleeps until a change or 20
            // ms, whichever comes first.
            for (LoadResult& r : loader.TakeResults()) all.push_back(std::move(r));
            std::unique_lock lock(mutex_);
            changed_.wait_for(lock, 20ms);
        }
        return all;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> started_;
    std::set<std::string> released_;
    // For each path, the address of the abandoned flag of its latest decode job; a new decode of
    // the path overwrites the entry.
    std::map<std::string, const std::atomic<bool>*> flags_;
    int wakes_ = 0;
};

// Pairs a loader with a HeldDecodes: the loader's wake callback and its decode function both go to
// decodes. decodes is declared first, so it exists before the loader's workers can call it and is
// destroyed after the loader.
struct Loader {
    HeldDecodes decodes;
    PictureLoader loader{[this] { decodes.Wake(); },
                         [this](const DecodeJob& j, const PreviewSink& p) { return decodes.Decode(j, p); }};
};

// The first result matching both path and kind, or null; the tests use null to show that a result
// of that kind never came.
const LoadResult* find(const std::vector<LoadResult>& results, const std::string& path, LoadResult::Kind kind) {
    for (const LoadResult& r : results)
        if (r.path == path && r.kind == kind) return &r;
    return nullptr;
}

// A picture fitted ahead draws as the picture itself would, with and without the imaging
// library (whose resampler differs), opaque and partly transparent, wide and tall.
TEST(FitToArea, DrawsTheSamePixelsAsThePictureItself) {
    struct Case {
        bool library;
        int w, h;
        bool transparent;
    };
    for (const Case c : {Case{false, 300, 200, false}, Case{false, 180, 420, true}, Case{true, 300, 200, false},
                         Case{true, 180, 420, true}}) {
        SCOPED_TRACE(std::string(c.library ? "library, " : "own paths, ") + std::to_string(c.w) + "x" +
                     std::to_string(c.h) + (c.transparent ? ", transparent" : ""));
        // Switches the imaging library on or off for this case only.
        test::ImagingLibraryScope library(c.library);
        c32bppDIB picture;
        ASSERT_TRUE(picture.InitializeDIB(c.w, c.h));
        // Fills the picture with premultiplied colour, each channel scaled by alpha / 255. For
        // example, pixel (10, 0) of a transparent case gets alpha 70, and its first channel
        // becomes 50 * 70 / 255 = 13.
        for (int y = 0; y < c.h; ++y)
            for (int x = 0; x < c.w; ++x) {
                std::uint8_t* p = picture.BitsPointer() + std::size_t(y) * picture.scanWidth() + std::size_t(x) * 4;
                const int a = c.transparent ? (x * 7 + y * 3) % 256 : 255;
                const int colour[3] = {(x * 5) % 256, (y * 3) % 256, ((x ^ y) * 11) % 256};
                for (int k = 0; k < 3; ++k) p[k] = std::uint8_t(colour[k] * a / 255);
                p[3] = std::uint8_t(a);
            }
        picture.Alpha(c.transparent);
        constexpr int kW = 97, kH = 90;
        // FitToArea gives a copy scaled to fit 97x90. Its size must equal what ScaleImage computes
        // for the same area, so both have to round alike.
        std::unique_ptr<c32bppDIB> fitted = FitToArea(picture, kW, kH);
        ASSERT_TRUE(fitted);
        std::int32_t fw = 0, fh = 0;
        picture.ScaleImage(kW, kH, fw, fh, 1);
        EXPECT_EQ(fitted->Width(), fw);
        EXPECT_EQ(fitted->Height(), fh);
        EXPECT_EQ(fitted->Alpha(), c.transparent);
        test::Canvas direct(kW, kH), ahead(kW, kH);
        // Both canvases get the same background, so transparent pixels blend over identical
        // colour.
        ASSERT_TRUE(PaintBackground(direct.dc(), kW, kH) && PaintBackground(ahead.dc(), kW, kH));
        ASSERT_TRUE(DrawPicture(picture, direct.dc(), kW, kH));
        ASSERT_TRUE(DrawPicture(*fitted, ahead.dc(), kW, kH));
        // The largest difference in the first three channels over all pixels; a bound of 1 leaves
        // room only for rounding.
        int worst = 0;
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x)
                for (int k = 0; k < 3; ++k) worst = std::max(worst, std::abs(int(direct.at(x, y)[k]) - int(ahead.at(x, y)[k])));
        EXPECT_LE(worst, 1);
    }
    // A picture that fits as it is needs no fitting.
    c32bppDIB small;
    ASSERT_TRUE(small.InitializeDIB(40, 30));
    // 40x30 already fits 97x90, so FitToArea returns null for "nothing to fit", and an empty
    // picture gives null too.
    EXPECT_FALSE(FitToArea(small, 97, 90));
    EXPECT_FALSE(FitToArea(*std::make_unique<c32bppDIB>(), 97, 90)) << "no picture";
}

TEST(PictureLoader, FitsWhatItDecodesAndRefitsKeptPicturesWithoutDecoding) {
    Loader l;
    // A 1x1 area, so the 2x2 picture HeldDecodes makes has to be fitted down.
    l.loader.SetArea({1, 1});
    // The preload's result carries both the whole 2x2 picture and a 1x1 fitted copy, tagged with
    // the area it was fitted for.
    l.loader.Preload("a");
    ASSERT_TRUE(l.decodes.WaitStarted("a"));
    l.decodes.Release("a");
    auto results = l.decodes.Collect(l.loader, 1, LoadResult::Kind::Preloaded);
    const LoadResult* ra = find(results, "a", LoadResult::Kind::Preloaded);
    ASSERT_TRUE(ra && ra->picture && ra->fitted);
    EXPECT_EQ(ra->area, (AreaSize{1, 1}));
    EXPECT_EQ(ra->fitted->Width(), 1);
    EXPECT_EQ(ra->picture->Width(), 2) << "the picture itself stays whole";

    // A kept picture for a new size: fitted again, never decoded.
    l.loader.SetArea({3, 3});
    auto kept = std::make_unique<c32bppDIB>();
    kept->InitializeDIB(6, 2);
    const FileStamp stamp{6, 1};
    // Refit fits a picture already held, with its stamp, for the present 3x3 area. The 6x2 picture
    // scaled by 3/6 gives 3x1, the stamp comes back unchanged, and no decode starts.
    l.loader.Refit("k", stamp, std::move(kept));
    results = l.decodes.Collect(l.loader, 1, LoadResult::Kind::Preloaded);
    const LoadResult* rk = find(results, "k", LoadResult::Kind::Preloaded);
    ASSERT_TRUE(rk && rk->picture && rk->fitted);
    EXPECT_EQ(rk->stamp, stamp);
    EXPECT_EQ(rk->area, (AreaSize{3, 3}));
    EXPECT_EQ(rk->fitted->Width(), 3);
    EXPECT_EQ(rk->fitted->Height(), 1);

    // A Show of a picture whose refit still waits (a Show holds the other worker) takes it over.
    l.loader.Show({"x", 0, 0});
    ASSERT_TRUE(l.decodes.WaitStarted("x"));
    auto waiting = std::make_unique<c32bppDIB>();
    waiting->InitializeDIB(6, 2);
    l.loader.Refit("w", stamp, std::move(waiting));
    // Showing "w" before its refit has run yields a Shown result with the 6x2 picture and a fitted
    // copy, under the ticket this Show returned.
    const auto ticket = l.loader.Show({"w", 0, 0});
    results = l.decodes.Collect(l.loader, 1, LoadResult::Kind::Shown);
    // "x" is released only after collecting, so w's result had to come while x still held its
    // worker.
    l.decodes.Release("x");
    const LoadResult* rw = find(results, "w", LoadResult::Kind::Shown);
    ASSERT_TRUE(rw && rw->picture && rw->fitted);
    EXPECT_EQ(rw->ticket, ticket);
    EXPECT_EQ(rw->picture->Width(), 6);
    // Neither kept picture ever reached the decoder.
    const auto started = l.decodes.Started();
    EXPECT_EQ(std::count(started.begin(), started.end(), "k"), 0);
    EXPECT_EQ(std::count(started.begin(), started.end(), "w"), 0);
}

TEST(PictureLoader, ANewerShowSupersedesTheOlderOnes) {
    Loader l;
    // Each Show returns a ticket; a later ticket compares greater and becomes CurrentTicket.
    const auto a = l.loader.Show({"a", 0, 0});
    ASSERT_TRUE(l.decodes.WaitStarted("a"));
    l.loader.Show({"b", 0, 0});
    ASSERT_TRUE(l.decodes.WaitStarted("b"));
    // Both workers busy: c waits, and d takes its place before it ever starts.
    l.loader.Show({"c", 0, 0});
    const auto d = l.loader.Show({"bad-d", 0, 0});
    EXPECT_GT(d, a);
    EXPECT_EQ(l.loader.CurrentTicket(), d);
    // All four are released, but only three results are awaited because "c" never started.
    for (const char* p : {"a", "b", "c", "bad-d"}) l.decodes.Release(p);
    const auto results = l.decodes.Collect(l.loader, 3, LoadResult::Kind::Shown);
    EXPECT_EQ(l.decodes.Started(), (std::vector<std::string>{"a", "b", "bad-d"}));
    const LoadResult* ra = find(results, "a", LoadResult::Kind::Shown);
    const LoadResult* rd = find(results, "bad-d", LoadResult::Kind::Shown);
    ASSERT_TRUE(ra && rd);
    // a's result comes back marked superseded with its picture still set. The current bad-d result
    // is not superseded and carries ticket d, but has no picture because a "bad" path fails in
    // HeldDecodes.
    EXPECT_TRUE(ra->superseded);
    EXPECT_TRUE(ra->picture) << "a superseded decode still hands its picture back";
    EXPECT_FALSE(rd->superseded);
    EXPECT_EQ(rd->ticket, d);
    EXPECT_FALSE(rd->picture) << "a failed load";
    EXPECT_FALSE(find(results, "c", LoadResult::Kind::Shown));
}

TEST(PictureLoader, AShowTakesOverThePreloadOfItsPicture) {
    Loader l;
    l.loader.Preload("p");
    ASSERT_TRUE(l.decodes.WaitStarted("p"));
    // Showing the picture whose preload is running turns that decode into the show: one decode,
    // its flag never set, and a Shown result only, with no Preloaded one.
    const auto ticket = l.loader.Show({"p", 540, 350});
    l.decodes.Release("p");
    const auto results = l.decodes.Collect(l.loader, 1, LoadResult::Kind::Shown);
    EXPECT_EQ(l.decodes.Started(), std::vector<std::string>{"p"}) << "decoded once";
    EXPECT_FALSE(l.decodes.Abandoned("p")) << "the preload was taken over, not given up";
    const LoadResult* r = find(results, "p", LoadResult::Kind::Shown);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->ticket, ticket);
    EXPECT_FALSE(r->superseded);
    EXPECT_TRUE(r->picture);
    EXPECT_FALSE(find(results, "p", LoadResult::Kind::Preloaded));
}

// The cores go to the picture asked for: a Show gives up the decodes nobody waits for any more.
TEST(PictureLoader, AbandonsTheDecodesNobodyWaitsFor) {
    Loader l;
    l.loader.Preload("x");
    ASSERT_TRUE(l.decodes.WaitStarted("x"));
    l.loader.Show({"a", 0, 0});
    ASSERT_TRUE(l.decodes.WaitStarted("a"));
    // A Show of another picture sets the abandoned flag of the running preload of x, while a's own
    // flag stays clear.
    EXPECT_TRUE(l.decodes.Abandoned("x")) << "a preload of another picture";
    EXPECT_FALSE(l.decodes.Abandoned("a"));
    l.decodes.Release("x");
    l.loader.Show({"b", 0, 0});
    ASSERT_TRUE(l.decodes.WaitStarted("b"));
    // The next Show abandons a's decode, and CancelShow then abandons b's, yet both still come
    // back as Shown results, b's marked superseded.
    EXPECT_TRUE(l.decodes.Abandoned("a")) << "a superseded show";
    EXPECT_FALSE(l.decodes.Abandoned("b"));
    l.loader.CancelShow();
    EXPECT_TRUE(l.decodes.Abandoned("b")) << "a cancelled show";
    for (const char* p : {"a", "b"}) l.decodes.Release(p);
    const auto results = l.decodes.Collect(l.loader, 2, LoadResult::Kind::Shown);
    const LoadResult* rb = find(results, "b", LoadResult::Kind::Shown);
    ASSERT_TRUE(rb);
    EXPECT_TRUE(rb->superseded);
}

TEST(PictureLoader, RetainsOnlyThePreloadsStillWanted) {
    Loader l;
    // Of three queued preloads only x starts at first.
    for (const char* p : {"x", "y", "z"}) l.loader.Preload(p);
    ASSERT_TRUE(l.decodes.WaitStarted("x"));
    // x is in the list and keeps running. Once it is dropped from the list, its running decode is
    // abandoned, and y, which never started, leaves the queue without a decode.
    l.loader.RetainPreloads({"x", "z"});
    EXPECT_FALSE(l.decodes.Abandoned("x"));
    l.loader.RetainPreloads({"z"});
    EXPECT_TRUE(l.decodes.Abandoned("x")) << "running, and no longer wanted";
    l.decodes.Release("x");
    l.decodes.Release("z");
    // After x is released, z starts on the freed turn.
    ASSERT_TRUE(l.decodes.WaitStarted("z"));
    EXPECT_FALSE(l.decodes.Abandoned("z"));
    // The results are not needed; the call only waits for both preloads to finish before Started
    // is read.
    l.decodes.Collect(l.loader, 2, LoadResult::Kind::Preloaded);
    EXPECT_EQ(l.decodes.Started(), (std::vector<std::string>{"x", "z"})) << "y was dropped before it started";
}

// A picture wanted again after its decode was given up is decoded anew: the decode given up
// may already have stopped and would come back empty.
TEST(PictureLoader, WantedAgainAfterBeingGivenUpIsDecodedAnew) {
    Loader l;
    l.loader.Preload("x");
    ASSERT_TRUE(l.decodes.WaitStarted("x"));
    // An empty list abandons x's running decode. The next Preload and Show start a second decode
    // of x instead of reusing the abandoned one; since x is released, both return, and the Shown
    // result carries the Show's ticket.
    l.loader.RetainPreloads({});
    l.loader.Preload("x");
    const auto ticket = l.loader.Show({"x", 0, 0});
    l.decodes.Release("x");
    const auto results = l.decodes.Collect(l.loader, 1, LoadResult::Kind::Shown);
    EXPECT_EQ(l.decodes.Started(), (std::vector<std::string>{"x", "x"}));
    const LoadResult* shown = find(results, "x", LoadResult::Kind::Shown);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->ticket, ticket);
    EXPECT_FALSE(shown->superseded);
}

TEST(PictureLoader, PreloadsGoOneAtATimeAndNeverHoldUpAShow) {
    Loader l;
    l.loader.Preload("x");
    l.loader.Preload("y");
    ASSERT_TRUE(l.decodes.WaitStarted("x"));
    const auto ticket = l.loader.Show({"s", 540, 350});
    // The show starts while x's preload still blocks its worker, so a preload does not take the
    // worker a show needs.
    ASSERT_TRUE(l.decodes.WaitStarted("s")) << "the show waited for a preload";
    // The show's first frame comes while its full decode is still held.
    auto results = l.decodes.Collect(l.loader, 1, LoadResult::Kind::Preview);
    const LoadResult* preview = find(results, "s", LoadResult::Kind::Preview);
    ASSERT_TRUE(preview);
    EXPECT_EQ(preview->ticket, ticket);
    // CancelPreloads drops the queued y before it starts; x keeps running and still reports a
    // Preloaded result once released.
    l.loader.CancelPreloads();
    l.decodes.Release("x");
    l.decodes.Release("s");
    results = l.decodes.Collect(l.loader, 1, LoadResult::Kind::Shown);
    // The Shown and Preloaded results may come in either order, so the Preloaded one is awaited in
    // a second pass if the first missed it.
    if (!find(results, "x", LoadResult::Kind::Preloaded)) results = l.decodes.Collect(l.loader, 1, LoadResult::Kind::Preloaded);
    EXPECT_TRUE(find(results, "x", LoadResult::Kind::Preloaded));
    EXPECT_EQ(l.decodes.Started(), (std::vector<std::string>{"x", "s"})) << "y was dropped before it started";
}

// A decode on a worker that meets a zlib call error opens no dialog there: the message comes
// back with the result, for the window to show on its own thread.
TEST(PictureLoader, BringsALoadsMessageBackInsteadOfShowingItOnTheWorker) {
    // A user interface that stores each message and answers No. It is installed so that any
    // message shown during the load is recorded.
    struct Recorder : platform::UserInterface {
        std::vector<std::string> messages;
        void ShowMessage(std::string_view text, std::string_view, platform::MessageIcon) override {
            messages.emplace_back(text);
        }
        platform::Answer AskYesNo(std::string_view, std::string_view) override { return platform::Answer::No; }
    } recorder;
    platform::SetUserInterface(&recorder);
    // Each ScopedEnv sets its variable for the test's scope: TESSARY_ZLIB to
    // TESSARY_ZLIB_WITHOUT_CRC, and TESSARY_IMAGING to empty.
    const test::ScopedEnv zlib("TESSARY_ZLIB", TESSARY_ZLIB_WITHOUT_CRC);
    const test::ScopedEnv noLibrary("TESSARY_IMAGING", "");
    // A palette whose checksum call fails; the header's stored CRC of 0 is never checked.
    std::vector<std::uint8_t> png =
        test::makePng(test::Raster{2, 1, 1, 8, {0, 1}}, 3, false, {{"PLTE", {255, 0, 0, 0, 0, 255}}});
    std::fill(png.begin() + 29, png.begin() + 33, 0);
    test::TempDir dir;
    test::writeFile(dir / "p.png", png);

    HeldDecodes wakes;
    // Built with only a wake callback, so decoding is the loader's own; HeldDecodes serves here
    // only for Wake and Collect.
    PictureLoader loader{[&] { wakes.Wake(); }};
    loader.Show({(dir / "p.png").string(), 0, 0});
    const auto results = wakes.Collect(loader, 1, LoadResult::Kind::Shown);
    // The recorder is uninstalled before the checks, since it goes out of scope at the end of the
    // test.
    platform::SetUserInterface(nullptr);
    const LoadResult* shown = find(results, (dir / "p.png").string(), LoadResult::Kind::Shown);
    ASSERT_TRUE(shown);
    EXPECT_FALSE(shown->picture);
    // The error text travels in the result's message, and the empty recorder shows that nothing
    // was shown while the worker decoded.
    EXPECT_NE(shown->message.find("Function not found"), std::string::npos) << shown->message;
    EXPECT_TRUE(recorder.messages.empty());
}

// A clipboard whose Open result and file names the test sets; it offers no format and no picture.
class FakeClipboard : public platform::Clipboard {
public:
    bool readable = true;
    std::vector<std::string> names;
    bool Open() override { return readable; }
    void Close() override {}
    bool IsFormatAvailable(int) override { return false; }
    platform::Picture GetPicture() override { return nullptr; }
    std::vector<std::string> GetFileNames() override { return names; }
};

TEST(FileNameLists, CountsPastedFiles) {
    std::vector<std::string> list = {"untouched"};
    // With no clipboard installed the count is 0. The same holds for a clipboard that cannot be
    // opened or has no names, and then the list keeps its old entry; with two names the count is 2
    // and the list is replaced.
    EXPECT_EQ(GetPastedFileNames(list), 0) << "no clipboard installed";
    FakeClipboard clipboard;
    platform::SetClipboard(&clipboard);
    clipboard.readable = false;
    clipboard.names = {"/x.png"};
    EXPECT_EQ(GetPastedFileNames(list), 0);
    clipboard.readable = true;
    clipboard.names = {};
    EXPECT_EQ(GetPastedFileNames(list), 0);
    EXPECT_EQ(list, std::vector<std::string>{"untouched"});
    clipboard.names = {"/x.png", "/y.png"};
    EXPECT_EQ(GetPastedFileNames(list), 2);
    EXPECT_EQ(list, clipboard.names);
    // Uninstalled before the fake clipboard goes out of scope.
    platform::SetClipboard(nullptr);
}

// --- With GTK ----------------------------------------------------------------------------

// One Xvfb for the whole program, started by the first test that needs GTK: GTK keeps its
// display connection for the life of the process.
class GtkDisplay : public ::testing::Environment {
public:
    // Makes the server on the first call, points DISPLAY and GDK at it, turns off the
    // accessibility bridge and starts GTK. Later calls return the first outcome, so a failed start
    // is not retried and ready_ stays false if the server did not come up.
    static bool Ready() {
        if (!server_) {
            server_ = new e2e::XServer;
            if (server_->ok()) {
                setenv("DISPLAY", server_->name().c_str(), 1);
                setenv("GDK_BACKEND", "x11", 1);
                setenv("NO_AT_BRIDGE", "1", 1);
                ready_ = gtk_init_check(nullptr, nullptr);
            }
        }
        return ready_;
    }
    // Runs once after all tests and deletes the server.
    void TearDown() override {
        delete server_;
        server_ = nullptr;
    }

private:
    static inline e2e::XServer* server_ = nullptr;
    static inline bool ready_ = false;
};
// Registers the environment during static initialisation; gtest takes ownership, and the pointer
// exists only so the call runs.
[[maybe_unused]] ::testing::Environment* const gGtkDisplay = ::testing::AddGlobalTestEnvironment(new GtkDisplay);

class WithGtk : public ::testing::Test {
protected:
    // An ASSERT failure in SetUp skips the test body.
    void SetUp() override { ASSERT_TRUE(GtkDisplay::Ready()) << "no display for GTK"; }
};

// LoadFormDesign maps control names to property bags. For each button the test checks its
// Selectable value and that every image property names a skin picture of the button's size.
TEST_F(WithGtk, StoredDesignNamesArtworkOfTheButtonSizes) {
    const auto design = LoadFormDesign("Frmmain");
    struct Expect {
        const char* control;
        int width, height;
        bool selectable;
    };
    const Expect controls[] = {{"OpenB", 26, 22, false}, {"Comp", 26, 22, false},  {"Fulls", 26, 22, false},
                               {"BackB", 26, 22, false}, {"NextB", 26, 22, false}, {"But_Exit", 22, 20, true}};
    for (const Expect& e : controls) {
        SCOPED_TRACE(e.control);
        const auto bag = design.find(e.control);
        ASSERT_NE(bag, design.end());
        // A bag without Selectable reads as true.
        EXPECT_EQ(bag->second.ReadProperty("Selectable", true), e.selectable);
        for (const char* key : {"ImageNormal", "ImageHover", "ImageDown", "ImageDisabled", "ImageMask",
                                "ImageSelected", "ImageSelectedHover"}) {
            const std::string id = bag->second.ReadProperty(key, std::string_view{});
            const SkinPicture picture = SkinImage::FromResource(id);
            ASSERT_TRUE(picture) << key << " = '" << id << "' is no skin picture";
            EXPECT_EQ(picture->width(), e.width) << key;
            EXPECT_EQ(picture->height(), e.height) << key;
        }
        // Reading and writing the stored properties gives the same bag back.
        GUI_Rollover button;
        button.ReadProperties(bag->second);
        PropertyBag written;
        button.WriteProperties(written);
        EXPECT_EQ(written.values(), bag->second.values());
    }
    const SkinPicture background = SkinImage::FromResource("background");
    ASSERT_TRUE(background);
    EXPECT_EQ(background->width(), 574);
    EXPECT_EQ(background->height(), 432);
    const SkinPicture strip = SkinImage::FromResource("titlestrip");
    ASSERT_TRUE(strip);
    EXPECT_EQ(strip->width(), 123);
    EXPECT_EQ(strip->height(), 15);
}

// A button with the open button's pictures, recording its events.
class Rollover : public WithGtk {
protected:
    // Every picture except the normal one is set first, then SetSize(40, 40), then the normal
    // picture; the next test shows that the normal picture gives the button its 26x22 size over
    // the 40x40.
    void SetUp() override {
        WithGtk::SetUp();
        button = std::make_unique<GUI_Rollover>();
        for (const char* kind : {"normal", "hover", "down", "disabled", "mask", "selected", "selectedhover"})
            pictures[kind] = SkinImage::FromResource(std::string("open_") + kind);
        button->ImageHover(pictures["hover"]);
        button->ImageDown(pictures["down"]);
        button->ImageDisabled(pictures["disabled"]);
        button->ImageSelectedHover(pictures["selectedhover"]);
        button->ImageSelected(pictures["selected"]);
        button->ImageMask(pictures["mask"]);
        button->SetSize(40, 40);
        button->ImageNormal(pictures["normal"]);  // measured: the control takes its size
        button->OnMouseClick = [this] { events.push_back("click"); };
        button->OnMouseEnter = [this] { events.push_back("enter"); };
        button->OnMouseLeave = [this] { events.push_back("leave"); };
        button->onMouseSelectionChange = [this] { events.push_back("selection"); };
        // The float coordinates are written as whole numbers.
        button->OnMouseMove = [this](std::int16_t&, std::int16_t&, float& x, float& y) {
            events.push_back("move " + std::to_string(int(x)) + "," + std::to_string(int(y)));
        };
    }
    // Names the shown picture by pointer comparison with the fixture's pictures: "?" for a picture
    // not among them, "none" for no picture.
    const char* showing() {
        for (const auto& [kind, p] : pictures)
            if (p == button->CurrentPicture()) return kind.c_str();
        return button->CurrentPicture() ? "?" : "none";
    }
    std::unique_ptr<GUI_Rollover> button;
    std::map<std::string, SkinPicture> pictures;
    std::vector<std::string> events;
};

TEST_F(Rollover, TakesTheSizeOfItsNormalPictureAndTheShapeOfItsMask) {
    EXPECT_EQ(button->Width(), 26);
    EXPECT_EQ(button->Height(), 22);
    EXPECT_STREQ(showing(), "normal");
    EXPECT_TRUE(button->HitTest(13, 11));
    // On a 26-wide button x = 26 still counts as inside and 27 does not; (0, 0) falls on the
    // mask's corner.
    EXPECT_TRUE(button->HitTest(26, 11)) << "the right edge counts as inside";
    EXPECT_FALSE(button->HitTest(0, 0)) << "magenta corner of the mask";
    EXPECT_FALSE(button->HitTest(27, 11));
    // Once the normal picture has set the size, SetSize no longer changes it.
    button->SetSize(50, 50);
    EXPECT_EQ(button->Width(), 26) << "a measured picture keeps its size";
}

TEST_F(Rollover, RaisesItsEventsInOrder) {
    // Not selectable, so the click below does not change selected().
    button->selectable(false);
    struct Action {
        char kind;  // m(ove), d(own), u(p)
        float x, y;
        std::vector<std::string> raised;
        const char* picture;
    };
    // Traced: a move onto the masked corner does nothing, and entering at (10, 10) raises enter
    // and shows hover. Down shows the down picture, up raises click even at (60, 60) since no move
    // has yet reported the pointer outside, the next move raises leave, and further moves outside
    // raise nothing.
    const Action actions[] = {
        {'m', 0, 0, {}, "normal"},  // on the masked-out corner: not inside
        {'m', 10, 10, {"enter"}, "hover"},
        {'m', 11, 10, {"move 11,10"}, "hover"},
        {'d', 11, 10, {}, "down"},
        {'u', 60, 60, {"click"}, "hover"},  // released outside: still a click
        {'m', 60, 60, {"leave"}, "normal"},
        {'m', 60, 61, {}, "normal"},
    };
    for (const Action& a : actions) {
        events.clear();
        // The first two arguments of MouseMove are passed as 0; only the float x and y matter
        // here.
        if (a.kind == 'm') button->MouseMove(0, 0, a.x, a.y);
        if (a.kind == 'd') button->MouseDown();
        if (a.kind == 'u') button->MouseUp();
        EXPECT_EQ(events, a.raised) << a.kind << " " << a.x << "," << a.y;
        EXPECT_STREQ(showing(), a.picture) << a.kind << " " << a.x << "," << a.y;
    }
    EXPECT_FALSE(button->selected());
}

TEST_F(Rollover, ASelectableButtonFlipsBeforeItsClick) {
    button->MouseMove(0, 0, 10, 10);
    button->MouseDown();
    events.clear();
    button->MouseUp();
    // The selection change is raised before the click, and the selected button shows selectedhover
    // while the pointer is inside, selected once it leaves.
    EXPECT_EQ(events, (std::vector<std::string>{"selection", "click"}));
    EXPECT_TRUE(button->selected());
    EXPECT_STREQ(showing(), "selectedhover");
    button->MouseMove(0, 0, 100, 100);
    EXPECT_STREQ(showing(), "selected");

    // Set by program: no picture changes until the next mouse event.
    button->selected(false);
    EXPECT_STREQ(showing(), "selected");
    button->MouseMove(0, 0, 10, 10);
    EXPECT_STREQ(showing(), "hover");
}

TEST_F(Rollover, StaysStillWhileDisabled) {
    // While disabled, the button shows the disabled picture and raises nothing for a move, a press
    // or a release; enabling it again shows normal at once.
    button->Enabled(false);
    EXPECT_STREQ(showing(), "disabled");
    button->MouseMove(0, 0, 10, 10);
    button->MouseDown();
    button->MouseUp();
    EXPECT_TRUE(events.empty());
    EXPECT_STREQ(showing(), "disabled");
    button->Enabled(true);
    EXPECT_STREQ(showing(), "normal");
}

// --- Zoom and turning --------------------------------------------------------------------------

TEST(ZoomLadder, StepsUpAndDownFromAnyScale) {
    struct Case {
        double from;
        int direction;
        double to;
    };
    // From 1.0, up gives 1.5 and down 2/3. From 0.3, which lies between the steps 1/4 and 1/3, up
    // gives 1/3 and down 1/4. The ends 32 and 1/32 stay put, and 0.6667, just above 2/3, goes up
    // to 1.0. EXPECT_DOUBLE_EQ allows 4 ULPs.
    const Case cases[] = {{1.0, 1, 1.5},       {1.0, -1, 2.0 / 3}, {2.0 / 3, -1, 0.5}, {1.5, 1, 2.0},
                          {0.3, 1, 1.0 / 3},   {0.3, -1, 0.25},    {32.0, 1, 32.0},   {1.0 / 32, -1, 1.0 / 32},
                          {0.6667, 1, 1.0}};  // a fitted scale just above a step goes to the next
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(viewer::LadderStep(c.from, c.direction), c.to) << c.from << " " << c.direction;
}

TEST(ZoomView, KeepsThePointUnderThePointerAndPansOnlyToTheEdges) {
    viewer::ZoomView v;
    // Picture 1080x700 in a 540x350 area: fitted at 0.5, the picture fills the area exactly, so
    // nothing can pan.
    v.SetSizes(1080, 700, 540, 350);
    EXPECT_TRUE(v.Fitted());
    EXPECT_DOUBLE_EQ(v.FitScale(), 0.5);
    EXPECT_FALSE(v.CanPan());
    // At (135, 87) the fitted picture shows its point (270, 174); at 1:1 that point stays there.
    ASSERT_TRUE(v.ZoomAt(1.0, 135, 87));
    EXPECT_DOUBLE_EQ(v.Left() + 270 * v.Scale(), 135);
    EXPECT_DOUBLE_EQ(v.Top() + 174 * v.Scale(), 87);
    EXPECT_TRUE(v.CanPan());
    // Panning stops at the picture's edges: its left edge never comes right of the area's.
    EXPECT_TRUE(v.Pan(10000, 10000));
    EXPECT_DOUBLE_EQ(v.Left(), 0);
    EXPECT_DOUBLE_EQ(v.Top(), 0);
    EXPECT_FALSE(v.Pan(5, 5));
    EXPECT_TRUE(v.Pan(-10000, -10000));
    EXPECT_DOUBLE_EQ(v.Left(), 540 - 1080);
    EXPECT_DOUBLE_EQ(v.Top(), 350 - 700);
    // Zoomed out to or below the fit: fitted, and centred.
    EXPECT_TRUE(v.StepAt(-1, 0, 0));  // 67 %
    EXPECT_TRUE(v.StepAt(-1, 0, 0));  // 50 % = the fit
    EXPECT_TRUE(v.Fitted());
    // Below the fit no step is taken and false is returned; the fitted 540-wide picture fills the
    // area, so Left is 0.
    EXPECT_FALSE(v.StepAt(-1, 0, 0));
    EXPECT_DOUBLE_EQ(v.Left(), 0);
    // A picture smaller than the area at the scale asked for is centred, not pannable.
    v.SetSizes(100, 50, 540, 350);
    // 100x50 at 2.0 is 200x100 in 540x350, so it is centred at (540 - 200) / 2 = 170 and (350 -
    // 100) / 2 = 125.
    ASSERT_TRUE(v.ZoomCentred(2.0));
    EXPECT_FALSE(v.CanPan());
    EXPECT_FALSE(v.Pan(30, 30));
    EXPECT_DOUBLE_EQ(v.Left(), 170);
    EXPECT_DOUBLE_EQ(v.Top(), 125);
}

TEST(ZoomView, DrawsSharpWhenEnlargedAndBlendsTransparentPixels) {
    // 2 x 1: opaque red, then half-transparent blue (premultiplied), at 4x over a grey area.
    c32bppDIB picture;
    ASSERT_TRUE(picture.InitializeDIB(2, 1));
    // Pixels are written as 32-bit words, in which 0xFFFF0000 is the opaque red of the comment
    // above.
    auto* px = reinterpret_cast<std::uint32_t*>(picture.BitsPointer());
    px[0] = 0xFFFF0000u;
    px[1] = 0x80000080u;
    picture.Alpha(true);
    std::vector<std::uint32_t> area(16 * 8, 0xFF404040u);
    viewer::ZoomView v;
    v.SetSizes(2, 1, 16, 8);
    // At 4x the 2x1 picture covers 8x4 pixels, centred in the 16x8 area from x 4 and y 2.
    ASSERT_TRUE(v.ZoomCentred(4.0));
    ASSERT_TRUE(viewer::DrawView(picture, v, 0, reinterpret_cast<std::uint8_t*>(area.data()), 16, 8));
    // Rows are bottom-up; the picture covers x 4..11, y 2..5.
    const auto at = [&](int x, int y) { return area[std::size_t(7 - y) * 16 + x]; };
    EXPECT_EQ(at(3, 3), 0xFF404040u);
    EXPECT_EQ(at(4, 2), 0xFFFF0000u);
    EXPECT_EQ(at(7, 5), 0xFFFF0000u);
    // Worked blend: each channel is the premultiplied source plus the grey times (255 - 0x80) /
    // 255, so 0x40 becomes about 0x20, and blue becomes 0x80 + 0x20 = 0xA0. Columns 4-7 are all
    // red and 8-11 all blended blue, with no mixing between the two.
    EXPECT_EQ(at(8, 3), 0xFF2020A0u);  // 0x80 blue over half the grey
    EXPECT_EQ(at(11, 5), 0xFF2020A0u);
    EXPECT_EQ(at(12, 3), 0xFF404040u);
    EXPECT_EQ(at(8, 6), 0xFF404040u);
}

TEST(Orientation, AnyRowOfTurnsEqualsItsComposition) {
    // 3 x 2, every pixel distinct.
    c32bppDIB picture;
    ASSERT_TRUE(picture.InitializeDIB(3, 2));
    auto* px = reinterpret_cast<std::uint32_t*>(picture.BitsPointer());
    // Values 1 to 6, so any pixel moved to the wrong place shows in the comparison.
    for (std::uint32_t i = 0; i < 6; ++i) px[i] = 0xFF000000u | (i + 1);
    using T = viewer::Turn;
    // Each row is applied one turn at a time with Turned and also composed into one Orientation
    // with Then. Oriented must then give the same width and pixels in one go as the stepwise
    // result.
    const std::vector<std::vector<T>> rows = {
        {T::Clockwise},
        {T::Anticlockwise},
        {T::MirrorLeftRight},
        {T::MirrorTopBottom},
        {T::Clockwise, T::Clockwise},
        {T::Clockwise, T::MirrorLeftRight},
        {T::MirrorTopBottom, T::Clockwise},
        {T::Clockwise, T::MirrorLeftRight, T::Anticlockwise},
        {T::Anticlockwise, T::MirrorTopBottom, T::Anticlockwise, T::MirrorLeftRight, T::Clockwise},
    };
    const auto pixels = [](const c32bppDIB& p) {
        const auto* b = reinterpret_cast<const std::uint32_t*>(p.BitsPointer());
        return std::vector<std::uint32_t>(b, b + std::size_t(p.Width()) * p.Height());
    };
    for (const auto& row : rows) {
        std::unique_ptr<c32bppDIB> stepwise;
        viewer::Orientation o;
        for (T t : row) {
            // The first turn works on the original picture, each later one on the previous result.
            stepwise = viewer::Turned(stepwise ? *stepwise : picture, t);
            ASSERT_TRUE(stepwise);
            o.Then(t);
        }
        const std::unique_ptr<c32bppDIB> composed = viewer::Oriented(picture, o);
        ASSERT_TRUE(composed) << row.size();
        EXPECT_EQ(composed->Width(), stepwise->Width());
        EXPECT_EQ(pixels(*composed), pixels(*stepwise)) << row.size() << " turns";
    }
    // A clockwise quarter turn moves the top-left pixel to the top right.
    const auto turned = viewer::Turned(picture, T::Clockwise);
    ASSERT_TRUE(turned);
    ASSERT_EQ(turned->Width(), 2);
    // Top-left of the 3 x 2 picture is its last row's first pixel (rows bottom-up): value 4.
    EXPECT_EQ(pixels(*turned)[std::size_t(2) * 2 + 1], 0xFF000004u);
    // Four quarter turns or two mirrors of a kind are no turn at all.
    viewer::Orientation o;
    // Four anticlockwise quarter turns and two top-bottom mirrors compose to no change.
    for (int i = 0; i < 4; ++i) o.Then(T::Anticlockwise);
    o.Then(T::MirrorTopBottom);
    o.Then(T::MirrorTopBottom);
    EXPECT_TRUE(o.Identity());
}

}  // namespace
}  // namespace tessary::viewer
