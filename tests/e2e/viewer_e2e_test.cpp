// End-to-end tests of `tessary`: the real program on a private Xvfb, driven with xdotool,
// checked on the pixels of the screen. Texts (labels, messages) are read from the viewer's
// trace lines (TESSARY_TRACE=1), which it prints when a label changes; pictures are checked
// on screen.
#include <gtest/gtest.h>

#include <lcms2.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <ctime>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "harness.h"
#include "imaging/c32bppDIB.h"
#include "imaging/colour/colour_convert.h"
#include "support/gif_builder.h"
#include "support/test_support.h"

namespace tessary::e2e {
namespace {

namespace fs = std::filesystem;

constexpr Rgb kRed{220, 30, 40}, kGreen{30, 180, 60}, kBlue{40, 70, 210}, kYellow{240, 200, 20};
constexpr Rgb kWhite{255, 255, 255}, kLightGrey{192, 192, 192};

// Picture area and controls, from the window's top-left corner.
constexpr int kAreaX = 16, kAreaY = 33, kAreaW = 540, kAreaH = 350;
struct Box {
    int x, y, w, h;
    int cx() const { return x + w / 2; }
    int cy() const { return y + h / 2; }
};
constexpr Box kOpenB{437, 407, 26, 22}, kNextB{536, 407, 26, 22}, kExit{544, 1, 22, 20};
constexpr Box kLabel1{504, 3, 33, 17}, kLblName{8, 392, 353, 17};

bool IsChecker(Rgb c) { return Near(c, kWhite, 2) || Near(c, kLightGrey, 2); }

// A solid 24-bit Windows bitmap.
void WriteBmp(const fs::path& path, int w, int h, Rgb c) {
    std::vector<std::uint8_t> bgra(std::size_t(w) * h * 4);
    for (std::size_t i = 0; i < bgra.size(); i += 4) {
        bgra[i] = std::uint8_t(c.b);
        bgra[i + 1] = std::uint8_t(c.g);
        bgra[i + 2] = std::uint8_t(c.r);
        bgra[i + 3] = 255;
    }
    test::writeFile(path, test::makeBmp(w, h, 24, bgra));
}

// Starts like a bitmap and breaks off: recognised, then undecodable.
void WriteCorruptBmp(const fs::path& path) {
    std::vector<std::uint8_t> bytes = test::makeBmp(64, 64, 24, std::vector<std::uint8_t>(64 * 64 * 4, 128));
    bytes.resize(200);
    bytes[14] = 0xEE;  // header size: no known header
    test::writeFile(path, bytes);
}

// Rings and lines finer than the screen can show: sampled without a filter they turn into moiré.
std::vector<std::uint8_t> ZonePlate(int w, int h) {
    std::vector<std::uint8_t> bgra(std::size_t(w) * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const double dx = x - w / 2.0, dy = y - h / 2.0;
            std::uint8_t* p = &bgra[(std::size_t(y) * w + x) * 4];
            p[0] = std::uint8_t(127.5 + 127.5 * std::cos((dx * dx + dy * dy) * 0.0012));
            p[1] = std::uint8_t((x / 2 + y / 2) % 2 ? 220 : 30);
            p[2] = std::uint8_t(x * 255 / w);
            p[3] = 255;
        }
    return bgra;
}

// Peak signal-to-noise ratio of a screen region against RGB bytes, in dB.
double Psnr(const std::vector<Rgb>& screen, const std::vector<std::uint8_t>& rgb) {
    if (screen.empty() || screen.size() * 3 != rgb.size()) return 0;
    double sum = 0;
    for (std::size_t i = 0; i < screen.size(); ++i) {
        const int d[3] = {screen[i].r - rgb[i * 3], screen[i].g - rgb[i * 3 + 1], screen[i].b - rgb[i * 3 + 2]};
        for (int v : d) sum += double(v) * v;
    }
    const double mse = sum / double(rgb.size());
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

std::string Hex(Rgb c) {
    char text[8];
    std::snprintf(text, sizeof text, "%02X%02X%02X", c.r, c.g, c.b);
    return text;
}

class ViewerE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = new XServer; }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

    void SetUp() override { ASSERT_TRUE(server_ && server_->ok()) << "Xvfb did not start"; }
    void TearDown() override {
        viewer_.Terminate();
        // Park the pointer on the desktop so that the next test starts without hover state.
        server_->Xdotool({"mousemove", "1", "1"});
    }

    XServer& X() { return *server_; }
    fs::path home() const { return dir_ / "home"; }

    // Starts the viewer with these arguments and waits for its first frame.
    void StartViewer(const std::vector<std::string>& args, const std::string& workingFolder = {},
                     const std::vector<std::string>& extraEnv = {}) {
        std::vector<std::string> argv = {TESSARY_VIEWER_PROGRAM};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> env = X().Environment();
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        env.push_back("TESSARY_TRACE=1");
        // A home of its own: the desktop files GTK touches (recent documents) stay the test's.
        fs::create_directories(home() / ".local/share");
        for (const char* v : {"HOME=", "XDG_DATA_HOME=/.local/share", "XDG_CONFIG_HOME=/.config", "XDG_CACHE_HOME=/.cache"}) {
            const std::string s = v;
            const auto eq = s.find('=');
            env.push_back(s.substr(0, eq + 1) + home().string() + s.substr(eq + 1));
        }
        ASSERT_TRUE(viewer_.Start(argv, env, true, false, workingFolder));
        const auto mapped = viewer_.WaitForPrefix("mapped ", 10s);
        ASSERT_TRUE(mapped) << "the viewer did not show its window";
        xid_ = mapped->substr(7);
        ASSERT_TRUE(viewer_.WaitForPrefix("frame ", 10s)) << "no frame drawn";
        // The picture named on the command line is loaded (or has failed) by then.
        ASSERT_TRUE(viewer_.WaitForPrefix("done start", 20s)) << "the start-up load did not end";
        ReadGeometry();
    }

    // The window's geometry, from the last report.
    void ReadGeometry() {
        for (const std::string& l : viewer_.Lines())
            if (l.rfind("geometry ", 0) == 0)
                std::sscanf(l.c_str(), "geometry %d %d %d %d", &winX_, &winY_, &winW_, &winH_);
    }
    // Waits for the window to report this geometry.
    bool WaitForGeometry(int x, int y, int w, int h, std::size_t from) {
        const std::string want = "geometry " + std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(w) +
                                 " " + std::to_string(h);
        const bool seen = viewer_.WaitForLine([&](const std::string& l) { return l == want; }, 5s, from).has_value();
        ReadGeometry();
        return seen && winX_ == x && winY_ == y && winW_ == w && winH_ == h;
    }

    std::size_t Mark() { return viewer_.LineCount(); }

    // Types keys into the viewer and waits until it has handled them ("done <action>").
    void Key(const std::string& key, const std::string& action) {
        const std::size_t from = Mark();
        X().Xdotool({"windowfocus", "--sync", xid_});
        X().Xdotool({"key", key});
        ASSERT_TRUE(viewer_.WaitForPrefix("done " + action, 5s, from)) << key;
    }

    // Moves the pointer onto a control (two moves: the buttons react from the second on).
    void PointAt(const Box& b) {
        X().Xdotool({"mousemove", std::to_string(winX_ + b.cx()), std::to_string(winY_ + b.cy())});
        X().Xdotool({"mousemove", std::to_string(winX_ + b.cx() + 1), std::to_string(winY_ + b.cy() + 1)});
    }
    void Click(const Box& b) {
        PointAt(b);
        X().Xdotool({"click", "1"});
    }

    // Lines since `from` that start with `prefix`.
    std::vector<std::string> LinesSince(std::size_t from, const std::string& prefix) {
        std::vector<std::string> out;
        const auto lines = viewer_.Lines();
        for (std::size_t i = from; i < lines.size(); ++i)
            if (lines[i].rfind(prefix, 0) == 0) out.push_back(lines[i]);
        return out;
    }
    // The last value the viewer reported for a label.
    std::string LabelText(const std::string& label) {
        std::string text;
        for (const std::string& l : LinesSince(0, "label " + label + " ")) text = l.substr(7 + label.size());
        return text;
    }

    // A pixel of the picture area, waiting for it to become `want`.
    Rgb AreaPixel(int ax, int ay, const std::function<bool(Rgb)>& want) {
        return X().WaitForPixel(winX_ + (winW_ == XServer::kWidth ? 0 : kAreaX) + ax,
                                winY_ + (winH_ == XServer::kHeight ? 0 : kAreaY) + ay, want);
    }
    void ExpectAreaColour(int ax, int ay, Rgb c, const char* what) {
        const Rgb got = AreaPixel(ax, ay, [&](Rgb p) { return Near(p, c); });
        EXPECT_TRUE(Near(got, c)) << what << " at " << ax << "," << ay << ": " << ToString(got) << " instead of "
                                  << ToString(c);
    }
    void ExpectAreaChecker(int ax, int ay, const char* what) {
        const Rgb got = AreaPixel(ax, ay, IsChecker);
        EXPECT_TRUE(IsChecker(got)) << what << " at " << ax << "," << ay << ": " << ToString(got);
    }

    // The picture drawn centred at (cx, cy) in w x h: inside at its edges, checkerboard just outside.
    void ExpectPictureAt(int cx, int cy, int w, int h, Rgb c) {
        const int left = cx - w / 2, top = cy - h / 2, right = left + w - 1, bottom = top + h - 1;
        ExpectAreaColour(cx, cy, c, "centre");
        ExpectAreaColour(left + 1, top + 1, c, "top-left corner");
        ExpectAreaColour(right - 1, bottom - 1, c, "bottom-right corner");
        if (left > 1) ExpectAreaChecker(left - 2, cy, "left of the picture");
        if (right < kAreaW - 2) ExpectAreaChecker(right + 2, cy, "right of the picture");
        if (top > 1) ExpectAreaChecker(cx, top - 2, "above the picture");
        if (bottom < kAreaH - 2) ExpectAreaChecker(cx, bottom + 2, "below the picture");
    }

    // Runs the desktop helper (clipboard owner or drag source) until the test ends.
    Process& Helper(const std::vector<std::string>& args) {
        helpers_.push_back(std::make_unique<Process>());
        std::vector<std::string> argv = {TESSARY_E2E_HELPER};
        argv.insert(argv.end(), args.begin(), args.end());
        EXPECT_TRUE(helpers_.back()->Start(argv, X().Environment(), true));
        EXPECT_TRUE(helpers_.back()->WaitForPrefix("ready", 10s)) << "the desktop helper did not start";
        return *helpers_.back();
    }

    // Closes the message box the viewer shows, after checking its text.
    void DismissMessage(std::size_t from, const std::string& text) {
        const auto message = viewer_.WaitForPrefix("message ", 5s, from);
        ASSERT_TRUE(message);
        EXPECT_EQ(*message, "message " + text);
        EXPECT_TRUE(viewer_.WaitForLine([](const std::string& l) { return l == "message-icon dialog-information"; },
                                        1s, from))
            << "an information message without its icon";
        const auto box = X().FindWindow("^Tessary$");
        ASSERT_TRUE(box) << "no message box on screen";
        X().Xdotool({"windowfocus", "--sync", *box});
        X().Xdotool({"key", "Return"});
        ASSERT_TRUE(viewer_.WaitForPrefix("message-closed ", 5s, from));
    }

    // Writes a moving picture of the three colours and checks it plays (defined with its tests).
    // `colours`: the three frames as the screen must show them (red, green, blue when empty).
    void PlaysAndStops(const std::string& name, const std::vector<std::uint8_t>& bytes,
                       std::vector<Rgb> colours = {});

    static inline XServer* server_ = nullptr;
    Process viewer_;
    std::vector<std::unique_ptr<Process>> helpers_;
    test::TempDir dir_;
    std::string xid_;
    int winX_ = 0, winY_ = 0, winW_ = 0, winH_ = 0;
};

TEST_F(ViewerE2E, StartsOnAQuotedPathWithThePictureFittedOverTheCheckerboard) {
    WriteBmp(dir_ / "my picture.bmp", 100, 50, kRed);
    // As a desktop hands over a quoted path: the quotes are removed, the parts joined by spaces.
    std::string first = "\"";
    first.append((dir_ / "my").string());  // appended, not "\"" + ...: GCC 12 misreads that as overlapping
    StartViewer({first, "picture.bmp\""});
    EXPECT_EQ(winW_, 574);
    EXPECT_EQ(winH_, 432);
    EXPECT_EQ(winX_, (XServer::kWidth - 574) / 2) << "the window starts centred";
    EXPECT_EQ(LabelText("lblName"), "Name : my picture.bmp");
    EXPECT_TRUE(LinesSince(0, "label lblType").empty()) << "the format line keeps its first text at start-up";
    ExpectPictureAt(270, 175, 100, 50, kRed);
    ExpectAreaChecker(5, 5, "area corner");
    // The skin's dark frame beside the area.
    const Rgb frame = X().Pixel(winX_ + 5, winY_ + 200);
    EXPECT_LT(frame.r + frame.g + frame.b, 200) << ToString(frame);
}

TEST_F(ViewerE2E, StartsWithoutAPictureOnTheBareCheckerboard) {
    StartViewer({});
    EXPECT_EQ(LabelText("lblName"), "Name : ");
    ExpectAreaChecker(270, 175, "centre");
    ExpectAreaChecker(0, 0, "corner");
    // No folder listed: the steps do nothing but show the empty container's caption.
    Key("space", "next");
    Key("Left", "previous");
    EXPECT_TRUE(LinesSince(0, "load ok").empty());
    EXPECT_EQ(LabelText("lblType"), "Image was not loaded");
    ExpectAreaChecker(270, 175, "centre");
}

TEST_F(ViewerE2E, StartsOnANameRelativeToTheWorkingFolderAndStepsThroughIt) {
    WriteBmp(dir_ / "a.bmp", 100, 50, kRed);
    WriteBmp(dir_ / "b.bmp", 100, 50, kGreen);
    StartViewer({"b.bmp"}, dir_.path().string());
    EXPECT_EQ(LabelText("lblName"), "Name : b.bmp");
    ExpectPictureAt(270, 175, 100, 50, kGreen);
    Key("space", "next");  // b.bmp -> a.bmp
    EXPECT_EQ(LinesSince(0, "load ").back(), "load ok " + (dir_ / "a.bmp").string());
    ExpectPictureAt(270, 175, 100, 50, kRed);
}

TEST_F(ViewerE2E, ShrinksALargePictureToTheAreaKeepingItsProportions) {
    WriteBmp(dir_ / "wide.bmp", 2000, 1000, kBlue);
    StartViewer({(dir_ / "wide.bmp").string()});
    // 2000 x 1000 -> 540 x 270, centred at 270,175: rows 40 to 309.
    ExpectAreaColour(1, 41, kBlue, "top-left");
    ExpectAreaColour(538, 308, kBlue, "bottom-right");
    ExpectAreaColour(270, 175, kBlue, "centre");
    ExpectAreaChecker(270, 37, "above");
    ExpectAreaChecker(270, 312, "below");
}

struct FolderStep {
    const char* key;
    const char* action;
    const char* name;  // nullptr: nothing changes
};
struct OpenedPlace {
    const char* opened;
    std::vector<FolderStep> steps;
};

class StepsFromTheOpenedPicture : public ViewerE2E, public ::testing::WithParamInterface<OpenedPlace> {};

// The list is a.bmp, b.bmp, c.BMP, d.bmp: the walk starts on the picture opened, next goes
// towards a.bmp and previous towards d.bmp, and neither goes past its end.
TEST_P(StepsFromTheOpenedPicture, ReachesItsNeighboursBothWays) {
    const std::map<std::string, Rgb> colours = {
        {"a.bmp", kRed}, {"b.bmp", kGreen}, {"c.BMP", kBlue}, {"d.bmp", kYellow}};
    for (const auto& [name, colour] : colours) WriteBmp(dir_ / name, 60, 40, colour);  // patterns ignore case
    WriteBmp(dir_ / ".hidden.bmp", 60, 40, kWhite);
    test::writeFile(dir_ / "notes.txt", std::vector<std::uint8_t>(100, 'x'));
    fs::create_directory(dir_ / "sub.bmp");
    StartViewer({(dir_ / GetParam().opened).string()});
    Rgb shown = colours.at(GetParam().opened);
    ExpectPictureAt(270, 175, 60, 40, shown);

    for (const FolderStep& s : GetParam().steps) {
        SCOPED_TRACE(std::string(s.key) + " towards " + (s.name ? s.name : "(nothing)"));
        const std::size_t from = Mark();
        Key(s.key, s.action);
        const auto loads = LinesSince(from, "load ");
        if (s.name) {
            ASSERT_EQ(loads.size(), 1u);
            EXPECT_EQ(loads[0], "load ok " + (dir_ / s.name).string());
            EXPECT_EQ(LabelText("lblName"), std::string("Name : ") + s.name);
            shown = colours.at(s.name);
        } else {
            EXPECT_TRUE(loads.empty());
            EXPECT_TRUE(LinesSince(from, "label lblName").empty());
        }
        ExpectPictureAt(270, 175, 60, 40, shown);
    }
    // A step shows the format of the picture on display, without its size.
    EXPECT_EQ(LabelText("lblType"), "Format: Standard Bitmap or JPG");
}

INSTANTIATE_TEST_SUITE_P(
    Folder, StepsFromTheOpenedPicture,
    ::testing::Values(OpenedPlace{"b.bmp",
                                  {{"Left", "previous", "c.BMP"},
                                   {"Prior", "previous", "d.bmp"},  // Page Up
                                   {"Left", "previous", nullptr},   // the last name: nothing further
                                   {"space", "next", "c.BMP"},
                                   {"Right", "next", "b.bmp"},
                                   {"Next", "next", "a.bmp"},  // Page Down
                                   {"space", "next", nullptr}}},
                      OpenedPlace{"a.bmp", {{"space", "next", nullptr}, {"Left", "previous", "b.bmp"}}},
                      OpenedPlace{"d.bmp", {{"Left", "previous", nullptr}, {"space", "next", "c.BMP"}}}),
    [](const ::testing::TestParamInfo<OpenedPlace>& info) {
        return std::string(info.param.opened[0] == 'b' ? "Middle" : info.param.opened[0] == 'a' ? "First" : "Last");
    });

TEST_F(ViewerE2E, TogglesFullSizeWithEnterEscapeAndDoubleClick) {
    WriteBmp(dir_ / "a.bmp", 100, 50, kRed);
    WriteBmp(dir_ / "b.bmp", 100, 50, kGreen);
    StartViewer({(dir_ / "b.bmp").string()});
    Key("space", "next");  // b.bmp -> a.bmp: a size change must show this one, not the opened file
    ExpectPictureAt(270, 175, 100, 50, kRed);

    const int screenCx = XServer::kWidth / 2, screenCy = XServer::kHeight / 2;
    std::size_t from = Mark();
    Key("Return", "toggle");
    EXPECT_TRUE(WaitForGeometry(0, 0, XServer::kWidth, XServer::kHeight, from)) << "Enter: full size";
    ExpectPictureAt(screenCx, screenCy, 100, 50, kRed);
    EXPECT_EQ(LabelText("lblType"), "Format: Standard Bitmap or JPG");

    from = Mark();
    Key("Escape", "toggle");
    EXPECT_TRUE(WaitForGeometry(0, 0, 574, 432, from)) << "Escape: compact at the top-left, not centred";
    ExpectPictureAt(270, 175, 100, 50, kRed);

    // Double clicks on the picture area: to full size and back again. In full size the click
    // of the double click already goes back; the second press, which lands on the compact
    // picture area again, must not bounce it back to full size.
    from = Mark();
    X().Xdotool({"mousemove", std::to_string(winX_ + kAreaX + 184), std::to_string(winY_ + kAreaY + 167)});
    X().Xdotool({"click", "--repeat", "2", "--delay", "60", "1"});
    ASSERT_TRUE(viewer_.WaitForPrefix("done double-click", 5s, from));
    EXPECT_TRUE(WaitForGeometry(0, 0, XServer::kWidth, XServer::kHeight, from)) << "double click in compact size";

    from = Mark();
    X().Xdotool({"mousemove", "300", "200"});  // inside the picture area of either size
    X().Xdotool({"click", "--repeat", "2", "--delay", "60", "1"});
    EXPECT_TRUE(WaitForGeometry(0, 0, 574, 432, from)) << "double click in full size";
    X().Xdotool({"sleep", "0.6"});  // past the double-click time: whatever the gesture does is done
    EXPECT_EQ(LinesSince(from, "geometry").back(), "geometry 0 0 574 432");
    ExpectPictureAt(270, 175, 100, 50, kRed);
}

TEST_F(ViewerE2E, PastesFilesAndPicturesAndReportsWhatFails) {
    WriteBmp(dir_ / "start.bmp", 100, 50, kRed);
    WriteBmp(dir_ / "copied.bmp", 80, 60, kGreen);
    test::writeFile(dir_ / "copied.txt", std::vector<std::uint8_t>(300, 'x'));
    StartViewer({(dir_ / "start.bmp").string()});

    struct Case {
        const char* what;
        std::vector<std::string> clipboard;
        const char* message;  // nullptr: the picture is drawn
        int w, h;
        Rgb colour;
    };
    const Case cases[] = {
        {"a copied picture file", {"--clip-files", (dir_ / "copied.bmp").string()}, nullptr, 80, 60, kGreen},
        {"a copied picture", {"--clip-png", Hex(kBlue), "90", "30"}, nullptr, 90, 30, kBlue},
        {"text only", {"--clip-text", "just words"}, "Failed to load the clipboard image", 90, 30, kBlue},
        {"a copied file that is no picture", {"--clip-files", (dir_ / "copied.txt").string()},
         "Failed to load the image file", 90, 30, kBlue},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Process& owner = Helper(c.clipboard);
        const std::size_t from = Mark();
        X().Xdotool({"windowfocus", "--sync", xid_});
        X().Xdotool({"key", "ctrl+v"});
        if (c.message) DismissMessage(from, c.message);
        ASSERT_TRUE(viewer_.WaitForPrefix("done paste", 5s, from));
        if (!c.message) {
            EXPECT_TRUE(LinesSince(from, "message").empty());
        }
        ExpectPictureAt(270, 175, c.w, c.h, c.colour);
        owner.Terminate();
    }
    // Pasting touched neither the name line nor the path a size change reloads.
    EXPECT_EQ(LabelText("lblName"), "Name : start.bmp");
    const std::size_t from = Mark();
    Key("Return", "toggle");
    ASSERT_TRUE(WaitForGeometry(0, 0, XServer::kWidth, XServer::kHeight, from));
    ExpectPictureAt(XServer::kWidth / 2, XServer::kHeight / 2, 100, 50, kRed);
}

TEST_F(ViewerE2E, LoadsADroppedFile) {
    WriteBmp(dir_ / "start.bmp", 100, 50, kRed);
    WriteBmp(dir_ / "dropped.bmp", 70, 70, kBlue);
    StartViewer({(dir_ / "start.bmp").string()});
    Helper({"--drag", (dir_ / "dropped.bmp").string(), "20", "20"});
    const std::size_t from = Mark();
    const std::string tx = std::to_string(winX_ + kAreaX + 200), ty = std::to_string(winY_ + kAreaY + 100);
    X().Xdotool({"mousemove", "80", "80"});
    X().Xdotool({"mousedown", "1"});
    // Past the drag threshold, then over the picture area in a few steps, as a hand would.
    for (const char* p : {"90", "110", "140"}) X().Xdotool({"mousemove", p, p});
    X().Xdotool({"mousemove", tx, ty});
    X().Xdotool({"sleep", "0.2", "mousemove", "--", std::to_string(winX_ + kAreaX + 205), ty});
    X().Xdotool({"sleep", "0.2", "mouseup", "1"});
    ASSERT_TRUE(viewer_.WaitForPrefix("done drop", 5s, from));
    EXPECT_EQ(LinesSince(from, "load "), std::vector<std::string>{"load ok " + (dir_ / "dropped.bmp").string()});
    ExpectPictureAt(270, 175, 70, 70, kBlue);
    EXPECT_EQ(LabelText("lblName"), "Name : start.bmp");
}

TEST_F(ViewerE2E, OpensThroughTheDialogAndCancelChangesNothing) {
    fs::create_directory(dir_ / "first");
    fs::create_directory(dir_ / "second");
    WriteBmp(dir_ / "first" / "a.bmp", 100, 50, kRed);
    WriteBmp(dir_ / "second" / "x.bmp", 120, 40, kBlue);
    WriteBmp(dir_ / "second" / "y.bmp", 120, 40, kGreen);
    // The user's recent documents: the viewer must neither add to them nor lose any.
    const fs::path recent = home() / ".local/share/recently-used.xbel";
    fs::create_directories(recent.parent_path());
    {
        // Dated now: GTK drops entries older than its maximum age when it writes the list.
        char now[40];
        const std::time_t t = std::time(nullptr);
        std::strftime(now, sizeof now, "%Y-%m-%dT%H:%M:%S.000000Z", std::gmtime(&t));
        const std::string stamp = now;
        std::ofstream out(recent);
        out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<xbel version=\"1.0\"\n"
               "      xmlns:bookmark=\"http://www.freedesktop.org/standards/desktop-bookmarks\"\n"
               "      xmlns:mime=\"http://www.freedesktop.org/standards/shared-mime-info\"\n>"
               "<bookmark href=\"file:///etc/hostname\" added=\"" << stamp << "\" modified=\"" << stamp
            << "\" visited=\"" << stamp << "\"><info><metadata "
               "owner=\"http://freedesktop.org\"><mime:mime-type type=\"text/plain\"/><bookmark:applications>"
               "<bookmark:application name=\"editor\" exec=\"&apos;editor %u&apos;\" "
               "modified=\"" << stamp << "\" count=\"1\"/></bookmark:applications></metadata></info>"
               "</bookmark></xbel>\n";
    }
    StartViewer({(dir_ / "first" / "a.bmp").string()});

    // Choose a file of another folder by typing its path.
    std::size_t from = Mark();
    Click(kOpenB);
    ASSERT_TRUE(viewer_.WaitForPrefix("dialog show", 5s, from));
    EXPECT_TRUE(viewer_.WaitForPrefix("wait show", 1s, from));
    const auto dialog = X().FindWindow("^Select Image$");
    ASSERT_TRUE(dialog) << "no open dialog";
    // The path goes into the location entry in one piece (pasted), so that the entry's
    // completion cannot interleave with typing.
    Process& pathOnClipboard = Helper({"--clip-text", (dir_ / "second" / "x.bmp").string()});
    X().Xdotool({"windowfocus", "--sync", *dialog});
    X().Xdotool({"key", "ctrl+l"});
    X().Xdotool({"sleep", "0.2", "key", "ctrl+v"});
    X().Xdotool({"sleep", "0.3", "key", "Return"});
    ASSERT_TRUE(viewer_.WaitForPrefix("done open", 20s, from));
    pathOnClipboard.Terminate();
    EXPECT_TRUE(viewer_.WaitForPrefix("dialog accept " + (dir_ / "second" / "x.bmp").string(), 1s, from));
    EXPECT_TRUE(viewer_.WaitForPrefix("wait hide", 1s, from));
    // The wait window was on screen, drawn after the dialog had gone, before the load began,
    // and it went once the picture was there.
    const auto at = [&](const std::string& line) {
        const auto lines = viewer_.Lines();
        for (std::size_t i = from; i < lines.size(); ++i)
            if (lines[i] == line) return std::ptrdiff_t(i);
        return std::ptrdiff_t(-1);
    };
    const std::ptrdiff_t accepted = at("dialog accept " + (dir_ / "second" / "x.bmp").string()),
                         drawn = at("wait drawn"), loaded = at("load ok " + (dir_ / "second" / "x.bmp").string()),
                         hidden = at("wait hide");
    EXPECT_TRUE(accepted >= 0 && drawn > accepted && loaded > drawn && hidden > loaded)
        << accepted << " " << drawn << " " << loaded << " " << hidden;
    EXPECT_EQ(LabelText("lblName"), "Name : x.bmp");
    EXPECT_EQ(LabelText("lblType"), "Format: Standard Bitmap or JPG {120 x 40}");
    ExpectPictureAt(270, 175, 120, 40, kBlue);
    ASSERT_TRUE(viewer_.WaitForPrefix("recent forgotten", 5s, from)) << "the chooser's recent entry stayed";
    auto readRecent = [&] {
        std::ifstream in(recent);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    std::string recentText = readRecent();
    for (auto end = Clock::now() + 3s; recentText.find("x.bmp") != std::string::npos && Clock::now() < end;) {
        std::this_thread::sleep_for(50ms);
        recentText = readRecent();
    }
    EXPECT_EQ(recentText.find("x.bmp"), std::string::npos) << recentText;
    EXPECT_NE(recentText.find("file:///etc/hostname"), std::string::npos) << recentText;

    // Cancel: the picture, its name and the folder list stay.
    from = Mark();
    Click(kOpenB);
    const auto again = X().FindWindow("^Select Image$");
    ASSERT_TRUE(again);
    X().Xdotool({"windowfocus", "--sync", *again});
    X().Xdotool({"key", "Escape"});
    ASSERT_TRUE(viewer_.WaitForPrefix("done open", 20s, from));
    EXPECT_TRUE(viewer_.WaitForPrefix("dialog cancel", 1s, from));
    EXPECT_TRUE(LinesSince(from, "load ").empty());
    EXPECT_EQ(LabelText("lblName"), "Name : x.bmp");
    ExpectPictureAt(270, 175, 120, 40, kBlue);
    // The list is the second folder's, standing on x.bmp: x.bmp, y.bmp and the empty entry.
    Key("space", "next");
    EXPECT_EQ(LabelText("lblName"), "Name : x.bmp") << "x.bmp is the first name: nothing before it";
    Key("Left", "previous");
    EXPECT_EQ(LabelText("lblName"), "Name : y.bmp");
    ExpectPictureAt(270, 175, 120, 40, kGreen);
}

TEST_F(ViewerE2E, ShowsTooltipsNextToThePointerAndHidesThem) {
    WriteBmp(dir_ / "a.bmp", 100, 50, kRed);
    StartViewer({(dir_ / "a.bmp").string()});

    // A button's tip comes with the second move over it, at pointer + (10, 20).
    std::size_t from = Mark();
    PointAt(kNextB);
    const int px = winX_ + kNextB.cx() + 1, py = winY_ + kNextB.cy() + 1;
    const auto shown = viewer_.WaitForPrefix("tip show", 3s, from);
    ASSERT_TRUE(shown);
    EXPECT_EQ(*shown, "tip show " + std::to_string(px + 10) + " " + std::to_string(py + 20) + " 115 45");
    const Rgb body = X().WaitForPixel(px + 10 + 110, py + 20 + 40, [](Rgb c) { return Near(c, kWhite); });
    EXPECT_TRUE(Near(body, kWhite)) << "tip body " << ToString(body);
    const Rgb strip = X().Pixel(px + 10 + 100, py + 20 + 7);
    EXPECT_GT(strip.b, strip.r + 20) << "title strip " << ToString(strip);

    // Off the window: hidden by the timer, the desktop shows again.
    from = Mark();
    X().Xdotool({"mousemove", "3", "3"});
    EXPECT_TRUE(viewer_.WaitForPrefix("tip hide", 1s, from));
    const Rgb gone = X().WaitForPixel(px + 10 + 110, py + 20 + 40, [](Rgb c) { return !Near(c, kWhite); });
    EXPECT_FALSE(Near(gone, kWhite));

    // The About tip stays over the window's own surface and goes over the picture area.
    from = Mark();
    PointAt(kLabel1);
    const auto about = viewer_.WaitForPrefix("tip show", 3s, from);
    ASSERT_TRUE(about);
    EXPECT_NE(about->find(" 181 50"), std::string::npos) << *about;
    X().Xdotool({"mousemove", std::to_string(winX_ + kLblName.cx()), std::to_string(winY_ + kLblName.cy())});
    X().Xdotool({"sleep", "0.1"});
    EXPECT_TRUE(LinesSince(from, "tip hide").empty()) << "hidden over the name line";
    X().Xdotool({"mousemove", std::to_string(winX_ + kAreaX + 270), std::to_string(winY_ + kAreaY + 175)});
    EXPECT_TRUE(viewer_.WaitForPrefix("tip hide", 1s, from));
}

TEST_F(ViewerE2E, MovesByItsSurfaceAndKeepsTipsOnTheScreen) {
    StartViewer({});
    const int startX = winX_, startY = winY_;
    // Drag the window by its caption area until its exit button is near the screen's right
    // edge. Where a move starts within the first motions is the toolkit's business (it
    // varies with load), so the drag is repeated from where the window got to.
    constexpr int kTargetX = 680;  // exit button at 1224..1246: on screen, its tip is not
    for (int attempt = 0; attempt < 4 && std::abs(winX_ - kTargetX) > 20; ++attempt) {
        const int grabX = winX_ + 150, grabY = winY_ + 15, distance = kTargetX - winX_;
        const std::size_t from = Mark();
        X().Xdotool({"mousemove", std::to_string(grabX), std::to_string(grabY)});
        X().Xdotool({"mousedown", "1"});
        for (int step = 1; step <= 5; ++step)
            X().Xdotool({"mousemove", std::to_string(grabX + distance * step / 5), std::to_string(grabY)});
        X().Xdotool({"mouseup", "1"});
        ASSERT_TRUE(viewer_.WaitForPrefix("geometry", 5s, from)) << "the window did not move";
        X().Xdotool({"sleep", "0.3"});
        ReadGeometry();
        EXPECT_EQ(winY_, startY) << "moved straight across";
        EXPECT_EQ(winW_, 574);
    }
    ASSERT_LE(std::abs(winX_ - kTargetX), 20) << "moved from " << startX << " to " << winX_;

    // The exit button's tip would pass the screen's right edge: it goes left of the pointer.
    const std::size_t from = Mark();
    PointAt(kExit);
    const int px = winX_ + kExit.cx() + 1, py = winY_ + kExit.cy() + 1;
    ASSERT_GT(px + 10 + 70, XServer::kWidth) << "the window did not get near enough to the edge";
    const auto shown = viewer_.WaitForPrefix("tip show", 3s, from);
    ASSERT_TRUE(shown);
    EXPECT_EQ(*shown, "tip show " + std::to_string(px - 10 - 70) + " " + std::to_string(py + 20) + " 70 45");
}

TEST_F(ViewerE2E, ExitButtonEndsTheProgramWithStatusZero) {
    StartViewer({});
    Click(kExit);
    const auto status = viewer_.Wait(5s);
    ASSERT_TRUE(status) << "still running";
    EXPECT_EQ(*status, 0);
}

TEST_F(ViewerE2E, ACorruptFileLeavesThePreviousPictureOnScreen) {
    WriteBmp(dir_ / "a.bmp", 100, 50, kRed);
    WriteCorruptBmp(dir_ / "b.bmp");
    StartViewer({(dir_ / "a.bmp").string()});
    Key("Left", "previous");  // a.bmp -> b.bmp, which fails
    const auto loads = LinesSince(0, "load ");
    ASSERT_FALSE(loads.empty());
    EXPECT_EQ(loads.back(), "load failed " + (dir_ / "b.bmp").string());
    ExpectPictureAt(270, 175, 100, 50, kRed);
    // The next step goes on from there.
    Key("space", "next");
    ExpectPictureAt(270, 175, 100, 50, kRed);
    EXPECT_EQ(LinesSince(0, "load ").back(), "load ok " + (dir_ / "a.bmp").string());
}

// The imaging library's decoders in their helper process: a test module that crashes, overflows
// its stack, allocates without end or loops on the file's word. Each costs one load; the viewer
// lives on with the picture it showed and decodes the next file through a fresh helper.
TEST_F(ViewerE2E, StepsOnPastDecodersThatCrashHangOrBalloon) {
    // The module reads a word after four bytes that name the format (TIFF here); padded past
    // the size below which no file is taken for a picture.
    auto writeModuleFile = [&](const std::string& name, const std::string& word) {
        std::vector<std::uint8_t> bytes{'I', 'I', '*', 0};
        bytes.insert(bytes.end(), word.begin(), word.end());
        bytes.resize(128, 0);
        test::writeFile(dir_ / name, bytes);
    };
    writeModuleFile("a.tif", "SOLID:" + Hex(kRed));
    const struct {
        const char* name;
        const char* word;
    } failing[] = {
        {"b-null-write.tif", "NULLWRITE"},
        {"c-stack-overflow.tif", "STACK"},
        {"d-endless-allocation.tif", "ALLOC"},
        {"e-endless-loop.tif", "LOOP"},
    };
    for (const auto& f : failing) writeModuleFile(f.name, f.word);
    writeModuleFile("f.tif", "SOLID:" + Hex(kBlue));
    StartViewer({(dir_ / "a.tif").string()}, {},
                {"TESSARY_IMAGING=" TESSARY_MISBEHAVING_MODULE, "TESSARY_SANDBOX=on", "TESSARY_DECODE_TIMEOUT_S=1",
                 "TESSARY_DECODE_MEMORY_MB=1024"});
    ASSERT_EQ(LinesSince(0, "load ").back(), "load ok " + (dir_ / "a.tif").string());
    ExpectPictureAt(270, 175, 100, 50, kRed);

    for (const auto& f : failing) {
        SCOPED_TRACE(f.word);
        const std::size_t from = Mark();
        Key("Left", "previous");
        ASSERT_TRUE(viewer_.Running()) << "the viewer died with its decoder";
        EXPECT_EQ(LinesSince(from, "load "), std::vector<std::string>{"load failed " + (dir_ / f.name).string()});
        EXPECT_TRUE(LinesSince(from, "message ").empty()) << "a failed decode is no message of its own";
        // The name moves on; the picture shown stays, as after any failed load.
        EXPECT_EQ(LabelText("lblName"), std::string("Name : ") + f.name);
        ExpectPictureAt(270, 175, 100, 50, kRed);
    }
    const std::size_t from = Mark();
    Key("Left", "previous");
    EXPECT_EQ(LinesSince(from, "load "), std::vector<std::string>{"load ok " + (dir_ / "f.tif").string()});
    EXPECT_EQ(LabelText("lblName"), "Name : f.tif");
    ExpectPictureAt(270, 175, 100, 50, kBlue);
    EXPECT_TRUE(viewer_.Running());
}

// --- Loading off the window's thread ---------------------------------------------------

TEST_F(ViewerE2E, DecodesTheNeighboursAheadAndKeepsThePictureJustLeft) {
    WriteBmp(dir_ / "a.bmp", 100, 50, kRed);
    WriteBmp(dir_ / "b.bmp", 100, 50, kGreen);
    WriteBmp(dir_ / "c.bmp", 100, 50, kBlue);
    const auto path = [&](const char* n) { return (dir_ / n).string(); };
    StartViewer({path("c.bmp")});
    // Opened on the last name: the next step's picture is the one before it.
    ASSERT_TRUE(viewer_.WaitForLine([&](const std::string& l) { return l == "preload ok " + path("b.bmp"); }, 5s));
    std::size_t from = Mark();
    Key("space", "next");
    EXPECT_EQ(LinesSince(from, "preload hit"), std::vector<std::string>{"preload hit " + path("b.bmp")});
    EXPECT_EQ(LinesSince(from, "load "), std::vector<std::string>{"load ok " + path("b.bmp")});
    ExpectPictureAt(270, 175, 100, 50, kGreen);
    ASSERT_TRUE(viewer_.WaitForLine([&](const std::string& l) { return l == "preload ok " + path("a.bmp"); }, 5s, from));

    from = Mark();
    Key("space", "next");
    EXPECT_EQ(LinesSince(from, "preload hit"), std::vector<std::string>{"preload hit " + path("a.bmp")});
    ExpectPictureAt(270, 175, 100, 50, kRed);
    // Back to the picture just left: kept, not decoded again.
    from = Mark();
    Key("Left", "previous");
    EXPECT_EQ(LinesSince(from, "preload hit"), std::vector<std::string>{"preload hit " + path("b.bmp")});
    EXPECT_EQ(LabelText("lblName"), "Name : b.bmp");
    EXPECT_EQ(LabelText("lblType"), "Format: Standard Bitmap or JPG");
    ExpectPictureAt(270, 175, 100, 50, kGreen);
}

// Opened in the middle of the folder: both neighbours are decoded ahead, either step finds its
// picture ready.
TEST_F(ViewerE2E, DecodesBothNeighboursOfThePictureOpened) {
    WriteBmp(dir_ / "a.bmp", 100, 50, kRed);
    WriteBmp(dir_ / "b.bmp", 100, 50, kGreen);
    WriteBmp(dir_ / "c.bmp", 100, 50, kBlue);
    const auto path = [&](const char* n) { return (dir_ / n).string(); };
    StartViewer({path("b.bmp")});
    for (const char* n : {"a.bmp", "c.bmp"})
        ASSERT_TRUE(viewer_.WaitForLine([&](const std::string& l) { return l == "preload ok " + path(n); }, 5s)) << n;
    const std::size_t from = Mark();
    Key("Left", "previous");
    EXPECT_EQ(LinesSince(from, "preload hit"), std::vector<std::string>{"preload hit " + path("c.bmp")});
    ExpectPictureAt(270, 175, 100, 50, kBlue);
}

TEST_F(ViewerE2E, QuickStepsCountEveryPressAndDrawOnlyTheLastPicture) {
    // Large enough that a decode takes a while, so that presses come while one runs.
    const struct {
        const char* name;
        Rgb colour;
    } pictures[] = {{"p0.bmp", kRed}, {"p1.bmp", kGreen}, {"p2.bmp", kBlue},
                    {"p3.bmp", kYellow}, {"p4.bmp", kRed}, {"p5.bmp", kGreen}};
    for (const auto& p : pictures) WriteBmp(dir_ / p.name, 3000, 2000, p.colour);
    StartViewer({(dir_ / "p5.bmp").string()});
    const std::size_t from = Mark();
    X().Xdotool({"windowfocus", "--sync", xid_});
    X().Xdotool({"key", "--delay", "15", "space", "space", "space", "space", "space"});
    // Five presses, five steps: from p5 to p4, p3, p2, p1, p0.
    const auto stepsDone = [&] {
        const auto lines = viewer_.Lines();
        std::size_t seen = 0;
        for (std::size_t k = from; k < lines.size(); ++k) seen += lines[k].rfind("done next", 0) == 0;
        return seen;
    };
    for (auto end = Clock::now() + 20s; stepsDone() < 5 && Clock::now() < end;) std::this_thread::sleep_for(20ms);
    ASSERT_EQ(stepsDone(), 5u);
    EXPECT_EQ(LabelText("lblName"), "Name : p0.bmp");
    const auto loads = LinesSince(from, "load ");
    ASSERT_FALSE(loads.empty());
    EXPECT_EQ(loads.back(), "load ok " + (dir_ / "p0.bmp").string());
    // A picture given up on is never put on show afterwards.
    for (const std::string& gaveUp : LinesSince(from, "superseded ")) {
        const std::string loaded = "load ok " + gaveUp.substr(11);
        EXPECT_EQ(std::find(loads.begin(), loads.end(), loaded), loads.end()) << gaveUp;
    }
    // 3000 x 2000 -> 525 x 350, centred at 269.
    ExpectPictureAt(269, 175, 525, 350, kRed);
}

TEST_F(ViewerE2E, SizeTogglesReloadOnlyAChangedFile) {
    WriteBmp(dir_ / "a.bmp", 100, 50, kRed);
    const std::string a = (dir_ / "a.bmp").string();
    StartViewer({a});
    ASSERT_TRUE(viewer_.WaitForLine([&](const std::string& l) { return l == "load ok " + a; }, 5s));
    std::size_t from = Mark();
    Key("Return", "toggle");
    ASSERT_TRUE(WaitForGeometry(0, 0, XServer::kWidth, XServer::kHeight, from));
    EXPECT_EQ(LinesSince(from, "reuse "), std::vector<std::string>{"reuse " + a});
    EXPECT_TRUE(LinesSince(from, "load ").empty()) << "read again from the file";
    ExpectPictureAt(XServer::kWidth / 2, XServer::kHeight / 2, 100, 50, kRed);

    // Changed on disk (another size, so the file's stamp differs whatever the clock): read again.
    WriteBmp(dir_ / "a.bmp", 80, 40, kBlue);
    from = Mark();
    Key("Escape", "toggle");
    ASSERT_TRUE(WaitForGeometry(0, 0, 574, 432, from));
    EXPECT_TRUE(LinesSince(from, "reuse ").empty());
    EXPECT_EQ(LinesSince(from, "load "), std::vector<std::string>{"load ok " + a});
    ExpectPictureAt(270, 175, 80, 40, kBlue);
    EXPECT_EQ(LabelText("lblType"), "Format: Standard Bitmap or JPG");
}

TEST_F(ViewerE2E, StepsInNaturalNameOrder) {
    for (const char* n : {"img1.bmp", "img10.bmp", "IMG2.bmp", "img11.bmp"}) WriteBmp(dir_ / n, 60, 40, kGreen);
    StartViewer({(dir_ / "img11.bmp").string()});
    // Next walks from the last name to the first.
    for (const char* n : {"img10.bmp", "IMG2.bmp", "img1.bmp"}) {
        Key("space", "next");
        EXPECT_EQ(LabelText("lblName"), std::string("Name : ") + n);
    }
}

// Arguments as desktops hand them over (a viewer process per case: the fixture runs one).
class ArgumentsE2E : public ViewerE2E {
protected:
    void SetUp() override {
        ViewerE2E::SetUp();
        WriteBmp(dir_ / "one two.bmp", 100, 50, kRed);
        WriteBmp(dir_ / "three.bmp", 60, 40, kBlue);
    }
};

TEST_F(ArgumentsE2E, OpensAFileUri) {
    StartViewer({std::string("file://").append(dir_.path().string()).append("/one%20two.bmp")});
    EXPECT_EQ(LabelText("lblName"), "Name : one two.bmp");
    ExpectPictureAt(270, 175, 100, 50, kRed);
}

TEST_F(ArgumentsE2E, OpensTheFirstOfSeveralFilesFromAFileManager) {
    StartViewer({(dir_ / "three.bmp").string(), (dir_ / "one two.bmp").string()});
    EXPECT_EQ(LabelText("lblName"), "Name : three.bmp");
    ExpectPictureAt(270, 175, 60, 40, kBlue);
}

// Under a window manager that keeps new windows from stealing the focus (Openbox), on a server
// of its own. No test here clicks the window or asks for its focus: keys go where the manager
// put the focus.
class UnderWindowManagerE2E : public ViewerE2E {
protected:
    void SetUp() override {
        ViewerE2E::SetUp();
        if (std::system("command -v openbox >/dev/null 2>&1") != 0) GTEST_SKIP() << "openbox is not installed";
        std::vector<std::string> env = X().Environment();
        env.push_back("HOME=" + home().string());  // its default settings, not the user's
        env.push_back("XDG_CONFIG_HOME=" + (home() / ".config").string());
        ASSERT_TRUE(manager_.Start({"openbox", "--sm-disable"}, env, false, true));
        ASSERT_TRUE(X().WaitForWindowManager()) << "openbox did not start";
    }
    void TearDown() override {
        ViewerE2E::TearDown();
        manager_.Terminate();
    }
    // The key typed as it comes, once the window has the focus; whether the viewer handled it.
    bool Press(const char* key, const char* action) {
        const unsigned long window = std::stoul(xid_);
        const unsigned long focus = X().WaitForFocus(window);
        EXPECT_EQ(focus, window) << "the viewer's window does not have the focus before " << key;
        const std::size_t from = Mark();
        X().Xdotool({"key", key});
        return viewer_.WaitForPrefix(std::string("done ") + action, 5s, from).has_value();
    }
    Process manager_;
};

TEST_F(UnderWindowManagerE2E, TakesTheKeysFromTheStartAndAfterSizeChanges) {
    WriteBmp(dir_ / "a.bmp", 100, 50, kRed);
    WriteBmp(dir_ / "b.bmp", 100, 50, kGreen);
    WriteBmp(dir_ / "c.bmp", 100, 50, kBlue);
    StartViewer({(dir_ / "c.bmp").string()});
    ASSERT_TRUE(Press("space", "next")) << "the first key press after start was not taken";
    EXPECT_EQ(LabelText("lblName"), "Name : b.bmp");
    ASSERT_TRUE(Press("Return", "toggle"));
    EXPECT_TRUE(Press("space", "next")) << "after going to full size";
    EXPECT_EQ(LabelText("lblName"), "Name : a.bmp");
    ASSERT_TRUE(Press("Escape", "toggle"));
    EXPECT_TRUE(Press("Left", "previous")) << "after coming back to compact size";
    EXPECT_EQ(LabelText("lblName"), "Name : b.bmp");
}

// Neighbours decoded ahead are held fitted for the picture area's size; after a size change they
// are decoded again for the new one (only the fitted copy was held), and a step shows them at
// that size.
TEST_F(ViewerE2E, FitsTheNeighboursAgainAfterASizeChange) {
    WriteBmp(dir_ / "a.bmp", 2000, 1000, kRed);
    WriteBmp(dir_ / "b.bmp", 2000, 1000, kGreen);
    const std::string a = (dir_ / "a.bmp").string();
    StartViewer({(dir_ / "b.bmp").string()});
    ASSERT_TRUE(viewer_.WaitForLine([&](const std::string& l) { return l == "preload ok " + a; }, 10s));
    std::size_t from = Mark();
    Key("Return", "toggle");
    ASSERT_TRUE(WaitForGeometry(0, 0, XServer::kWidth, XServer::kHeight, from));
    ASSERT_TRUE(viewer_.WaitForLine([&](const std::string& l) { return l == "preload ok " + a; }, 10s, from));
    from = Mark();
    Key("space", "next");
    EXPECT_EQ(LinesSince(from, "preload hit"), std::vector<std::string>{"preload hit " + a});
    // 2000 x 1000 -> 1280 x 640 on the 1280 x 1024 screen: rows 192 to 831.
    const int cx = XServer::kWidth / 2, cy = XServer::kHeight / 2;
    ExpectAreaColour(cx, cy, kRed, "centre");
    ExpectAreaColour(1, 194, kRed, "top-left");
    ExpectAreaColour(XServer::kWidth - 2, 829, kRed, "bottom-right");
    ExpectAreaChecker(cx, 188, "above");
    ExpectAreaChecker(cx, 835, "below");
}

TEST_F(ViewerE2E, ShowsAReducedFirstFrameOfALargeJpeg) {
    // 4800 x 3200 in flat colours. The first look is decoded beside the whole picture and is
    // dropped when the whole one is there first, which a busy machine may make happen: of a
    // few cold steps, at least one must show it, and always before the whole picture.
    constexpr int kW = 4800, kH = 3200;
    const Rgb colours[] = {kBlue, kRed, kGreen, kYellow};
    for (int i = 0; i < 4; ++i) {
        std::vector<std::uint8_t> rgb(std::size_t(kW) * kH * 3);
        for (std::size_t k = 0; k < rgb.size(); k += 3)
            rgb[k] = std::uint8_t(colours[i].r), rgb[k + 1] = std::uint8_t(colours[i].g), rgb[k + 2] = std::uint8_t(colours[i].b);
        tjhandle tj = tjInitCompress();
        unsigned char* jpeg = nullptr;
        unsigned long size = 0;
        ASSERT_EQ(tjCompress2(tj, rgb.data(), kW, 0, kH, TJPF_RGB, &jpeg, &size, TJSAMP_420, 90, 0), 0);
        test::writeFile(dir_ / ("big" + std::to_string(i) + ".jpg"), std::vector<std::uint8_t>(jpeg, jpeg + size));
        tjFree(jpeg);
        tjDestroy(tj);
    }
    StartViewer({(dir_ / "big3.jpg").string()}, {}, {"TESSARY_PRELOAD=0"});
    // Opened on big3: then big2, big1, big0.
    for (int i = 2; i >= 0; --i) Key("space", "next");
    const auto lines = viewer_.Lines();
    int previews = 0;
    for (int i = 0; i < 4; ++i) {
        const std::string path = (dir_ / ("big" + std::to_string(i) + ".jpg")).string();
        const auto preview = std::find(lines.begin(), lines.end(), "preview " + path);
        const auto loaded = std::find(lines.begin(), lines.end(), "load ok " + path);
        EXPECT_NE(loaded, lines.end()) << path;
        if (preview == lines.end()) continue;
        ++previews;
        EXPECT_LT(preview, loaded) << path;
    }
    EXPECT_GE(previews, 1) << "no first look of any large JPEG";
    // 4800 x 3200 -> 525 x 350, centred at 269: the whole picture's drawing at the end.
    ExpectPictureAt(269, 175, 525, 350, kBlue);
}

// Shows a 2700 x 1750 zone plate fitted into the area (540 x 350); the PSNR of the screen against
// an independent area-aware bicubic shrink of the same picture.
class ZonePlateE2E : public ViewerE2E {
protected:
    double ShownPsnr(const std::vector<std::string>& extraEnv) {
        // Fitted by a factor of exactly 5 (a float ratio that is exact: the fitted size is not cut).
        constexpr int kW = 2700, kH = 1750, kFitW = 540, kFitH = 350;
        const fs::path picture = dir_ / "zone.bmp", reference = dir_ / "reference.ppm";
        test::writeFile(picture, test::makeBmp(kW, kH, 24, ZonePlate(kW, kH)));
        const std::string python =
            "/usr/bin/python3 -c \"import sys; from PIL import Image; Image.open(sys.argv[1]).convert('RGB').resize((" +
            std::to_string(kFitW) + ", " + std::to_string(kFitH) + "), Image.BICUBIC).save(sys.argv[2])\" " +
            picture.string() + " " + reference.string();
        if (std::system(python.c_str()) != 0) {
            ADD_FAILURE() << python;
            return 0;
        }
        const std::vector<std::uint8_t> ppm = test::readFile(reference);
        const std::size_t pixels = std::size_t(kFitW) * kFitH * 3;
        if (ppm.size() < pixels) return 0;
        const std::vector<std::uint8_t> expected(ppm.end() - std::ptrdiff_t(pixels), ppm.end());

        StartViewer({picture.string()}, {}, extraEnv);
        std::size_t loaded = 0;
        if (!viewer_.WaitForPrefix("load ok ", 10s, 0, &loaded) || !viewer_.WaitForPrefix("frame ", 10s, loaded)) {
            ADD_FAILURE() << "the picture was not shown";
            return 0;
        }
        // The fitted picture fills the area.
        X().WaitForPixel(winX_ + kAreaX + 270, winY_ + kAreaY + 175,
                         [](Rgb c) { return !IsChecker(c) && c.r + c.g + c.b > 0; });
        const std::vector<Rgb> screen =
            X().Region(winX_ + kAreaX, winY_ + kAreaY, kFitW, kFitH);
        const double psnr = Psnr(screen, expected);
        std::printf("PSNR against an area-aware bicubic: %.1f dB\n", psnr);
        return psnr;
    }
};

TEST_F(ZonePlateE2E, ShrinksFineDetailWithoutMoireThroughTheImagingLibrary) { EXPECT_GE(ShownPsnr({}), 38.0); }

TEST_F(ZonePlateE2E, WithoutTheLibraryFineDetailIsSampledUnfiltered) {
    EXPECT_LT(ShownPsnr({"TESSARY_IMAGING="}), 20.0);
}

// At a scale factor of 2 the picture area has twice the device pixels; a picture of one-pixel
// stripes that fits it exactly must show every stripe. Drawn at layout size and pixel-doubled,
// fitting would keep every other column: no stripe would be seen at all.
TEST_F(ViewerE2E, DrawsAtDeviceResolutionOnScaledScreens) {
    constexpr int kW = 2 * kAreaW, kH = 2 * kAreaH;
    std::vector<std::uint8_t> bgra(std::size_t(kW) * kH * 4);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x)
            for (int k = 0; k < 4; ++k) bgra[(std::size_t(y) * kW + x) * 4 + k] = x % 2 || k == 3 ? 255 : 0;
    const fs::path picture = dir_ / "stripes.bmp";
    test::writeFile(picture, test::makeBmp(kW, kH, 24, bgra));
    StartViewer({picture.string()}, {}, {"GDK_SCALE=2"});
    std::size_t loaded = 0;
    ASSERT_TRUE(viewer_.WaitForPrefix("load ok ", 10s, 0, &loaded));
    ASSERT_TRUE(viewer_.WaitForPrefix("frame ", 10s, loaded));

    // The most black-white changes between neighbouring pixels on any screen row.
    int most = 0;
    for (int attempt = 0; attempt < 50 && most < kW - 1; ++attempt) {
        for (int y = 0; y < XServer::kHeight; y += 4) {
            const std::vector<Rgb> row = X().Region(0, y, XServer::kWidth, 1);
            int changes = 0;
            for (std::size_t x = 1; x < row.size(); ++x) {
                const bool black = Near(row[x - 1], {0, 0, 0}), white = Near(row[x - 1], {255, 255, 255});
                if ((black && Near(row[x], {255, 255, 255})) || (white && Near(row[x], {0, 0, 0}))) ++changes;
            }
            most = std::max(most, changes);
        }
        if (most < kW - 1) std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(most, kW - 1);
}

// --- Everyday actions: copy, trash, slideshow, information ---------------------------------

// What another program reads from the clipboard's target: the bytes, nothing when the owner
// gave none.
std::optional<std::vector<std::uint8_t>> ReadClipboard(XServer& x, const fs::path& scratch, const std::string& target) {
    Process reader;
    const fs::path out = scratch / "clipboard.bin";
    if (!reader.Start({TESSARY_E2E_HELPER, "--read-clip", target, out.string()}, x.Environment(), true)) return std::nullopt;
    const auto line = reader.WaitForPrefix("read ", 10s);
    reader.Wait(5s);
    if (!line || *line == "read -1") return std::nullopt;
    return test::readFile(out);
}

TEST_F(ViewerE2E, CtrlCCopiesThePictureAndItsFile) {
    const fs::path picture = dir_ / "copied picture.bmp";
    WriteBmp(picture, 100, 50, kBlue);
    WriteBmp(dir_ / "a big picture.bmp", 2400, 1600, kRed);  // the next one, decoded ahead
    StartViewer({picture.string()});
    Key("ctrl+c", "copy");

    const auto png = ReadClipboard(X(), dir_.path(), "image/png");
    ASSERT_TRUE(png) << "no image/png on the clipboard";
    ASSERT_GT(png->size(), 8u);
    EXPECT_EQ(std::string(png->begin() + 1, png->begin() + 4), "PNG");
    test::writeFile(dir_ / "back.png", *png);
    c32bppDIB back;
    ASSERT_TRUE(back.LoadPicture_File((dir_ / "back.png").string()));
    EXPECT_EQ(back.Width(), 100);
    EXPECT_EQ(back.Height(), 50);
    const test::Pixel p = test::pixelAt(back, 50, 25);
    EXPECT_EQ((Rgb{p[2], p[1], p[0]}), kBlue);

    std::string expected = "file://";
    for (unsigned char c : picture.string()) {
        if (std::isalnum(c) || std::strchr("/-._~", c)) {
            expected += char(c);
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            expected += escaped;
        }
    }
    const auto uriList = ReadClipboard(X(), dir_.path(), "text/uri-list");
    ASSERT_TRUE(uriList);
    EXPECT_EQ(std::string(uriList->begin(), uriList->end()), expected + "\r\n");
    const auto copied = ReadClipboard(X(), dir_.path(), "x-special/gnome-copied-files");
    ASSERT_TRUE(copied);
    EXPECT_EQ(std::string(copied->begin(), copied->end()), "copy\n" + expected);

    // A neighbour held ahead only as drawn is copied whole all the same.
    Key("space", "next");
    Key("ctrl+c", "copy");
    const auto big = ReadClipboard(X(), dir_.path(), "image/png");
    ASSERT_TRUE(big) << "no image/png on the clipboard";
    test::writeFile(dir_ / "big.png", *big);
    ASSERT_TRUE(back.LoadPicture_File((dir_ / "big.png").string()));
    EXPECT_EQ(back.Width(), 2400);
    EXPECT_EQ(back.Height(), 1600);
}

TEST_F(ViewerE2E, DeleteAsksThenMovesTheFileToTheTrashAndShowsTheNeighbour) {
    WriteBmp(dir_ / "a.bmp", 100, 50, kRed);
    WriteBmp(dir_ / "b.bmp", 100, 50, kGreen);
    StartViewer({(dir_ / "b.bmp").string()});
    ExpectPictureAt(270, 175, 100, 50, kGreen);
    const fs::path trash = home() / ".local/share/Trash/files";

    // Return takes the default answer: No, the file stays.
    for (const char* answer : {"Return", "alt+y"}) {
        SCOPED_TRACE(answer);
        const std::size_t from = Mark();
        X().Xdotool({"windowfocus", "--sync", xid_});
        X().Xdotool({"key", "Delete"});
        const auto question = viewer_.WaitForPrefix("message ", 5s, from);
        ASSERT_TRUE(question);
        EXPECT_EQ(*question, "message Move \"b.bmp\" to the trash?");
        const auto box = X().FindWindow("^Tessary$");
        ASSERT_TRUE(box) << "no question on screen";
        X().Xdotool({"windowfocus", "--sync", *box});
        X().Xdotool({"key", answer});
        ASSERT_TRUE(viewer_.WaitForPrefix("done trash", 10s, from));
    }
    EXPECT_FALSE(fs::exists(dir_ / "b.bmp"));
    EXPECT_TRUE(fs::exists(trash / "b.bmp")) << "not in the trash of XDG_DATA_HOME";
    EXPECT_EQ(LinesSince(0, "trash ").front(), "trash kept " + (dir_ / "b.bmp").string());
    // The neighbour is shown, and the steps no longer meet the file that went.
    ExpectPictureAt(270, 175, 100, 50, kRed);
    EXPECT_EQ(LabelText("lblName"), "Name : a.bmp");
    const std::size_t from = Mark();
    Key("Left", "previous");
    Key("space", "next");
    for (const std::string& l : LinesSince(from, "load "))
        EXPECT_EQ(l.find("b.bmp"), std::string::npos) << l;
}

TEST_F(ViewerE2E, SlideshowAdvancesOnItsOwnAndStopsAtTheEnd) {
    WriteBmp(dir_ / "a.bmp", 100, 50, kRed);
    WriteBmp(dir_ / "b.bmp", 100, 50, kGreen);
    WriteBmp(dir_ / "c.bmp", 100, 50, kBlue);
    StartViewer({(dir_ / "c.bmp").string()}, {}, {"TESSARY_SLIDESHOW_S=0.4"});
    ExpectPictureAt(270, 175, 100, 50, kBlue);
    const std::size_t from = Mark();
    Key("s", "slideshow");
    EXPECT_TRUE(viewer_.WaitForLine([](const std::string& l) { return l == "slideshow started 400 ms"; }, 1s, from));
    // Without a key pressed: green, then red, then the slideshow ends on the last picture.
    ExpectAreaColour(270, 175, kGreen, "second picture");
    ExpectAreaColour(270, 175, kRed, "third picture");
    EXPECT_TRUE(viewer_.WaitForLine([](const std::string& l) { return l == "slideshow ended"; }, 3s, from));
    // Started again and stopped at once: nothing moves.
    Key("Left", "previous");
    ExpectAreaColour(270, 175, kGreen, "stepped back");
    Key("s", "slideshow");
    Key("s", "slideshow");
    std::this_thread::sleep_for(900ms);
    ExpectAreaColour(270, 175, kGreen, "after the stop");
    EXPECT_EQ(LinesSince(from, "slideshow next").size(), 2u);
}

// A Display P3 profile (its primaries, sRGB's curve), named so.
std::vector<std::uint8_t> DisplayP3Profile() {
    const cmsCIExyY white{0.3127, 0.3290, 1.0};
    const cmsCIExyYTRIPLE primaries{{0.680, 0.320, 1.0}, {0.265, 0.690, 1.0}, {0.150, 0.060, 1.0}};
    const double srgbCurve[] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
    cmsToneCurve* curve = cmsBuildParametricToneCurve(nullptr, 4, srgbCurve);
    cmsToneCurve* curves[3] = {curve, curve, curve};
    cmsHPROFILE profile = cmsCreateRGBProfile(&white, &primaries, curves);
    cmsFreeToneCurve(curve);
    cmsMLU* name = cmsMLUalloc(nullptr, 1);
    cmsMLUsetASCII(name, "en", "US", "Display P3");
    cmsWriteTag(profile, cmsSigProfileDescriptionTag, name);
    cmsMLUfree(name);
    cmsUInt32Number size = 0;
    std::vector<std::uint8_t> bytes;
    if (cmsSaveProfileToMem(profile, nullptr, &size)) {
        bytes.resize(size);
        if (!cmsSaveProfileToMem(profile, bytes.data(), &size)) bytes.clear();
    }
    cmsCloseProfile(profile);
    return bytes;
}

// A JPEG with an EXIF block naming its camera, and the ICC profile `icc` when given.
void WritePhoto(const fs::path& path, int w, int h, Rgb c, const std::vector<std::uint8_t>& icc = {}) {
    std::vector<std::uint8_t> rgb(std::size_t(w) * h * 3);
    for (std::size_t i = 0; i < rgb.size(); i += 3) {
        rgb[i] = std::uint8_t(c.r);
        rgb[i + 1] = std::uint8_t(c.g);
        rgb[i + 2] = std::uint8_t(c.b);
    }
    tjhandle tj = tjInitCompress();
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    ASSERT_EQ(tjCompress2(tj, rgb.data(), w, 0, h, TJPF_RGB, &jpeg, &size, TJSAMP_444, 95, 0), 0);
    // IFD0 with one entry: Model, ASCII, 10 bytes at offset 26.
    const std::vector<std::uint8_t> app1 = {0xFF, 0xE1, 0, 2 + 6 + 36, 'E', 'x', 'i', 'f', 0, 0,
                                            'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x10, 0x01, 2, 0, 10, 0, 0, 0, 26, 0, 0, 0,
                                            0, 0, 0, 0, 'T', 'e', 's', 't', 'C', 'a', 'm', ' ', '1', 0};
    ASSERT_GT(size, 2u);
    std::vector<std::uint8_t> app2;
    if (!icc.empty()) {
        ASSERT_LT(icc.size(), 65000u);
        const std::size_t length = 2 + 14 + icc.size();  // the length field, the name, 1 of 1
        app2 = {0xFF, 0xE2, std::uint8_t(length >> 8), std::uint8_t(length)};
        const char name[] = "ICC_PROFILE";
        app2.insert(app2.end(), name, name + sizeof name);
        app2.insert(app2.end(), {1, 1});
        app2.insert(app2.end(), icc.begin(), icc.end());
    }
    // SOI, the EXIF segment, the profile, then the rest of the file.
    std::vector<std::uint8_t> bytes(app1.size() + app2.size() + size);
    std::memcpy(bytes.data(), jpeg, 2);
    std::memcpy(bytes.data() + 2, app1.data(), app1.size());
    if (!app2.empty()) std::memcpy(bytes.data() + 2 + app1.size(), app2.data(), app2.size());
    std::memcpy(bytes.data() + 2 + app1.size() + app2.size(), jpeg + 2, size - 2);
    tjFree(jpeg);
    tjDestroy(tj);
    test::writeFile(path, bytes);
}

TEST_F(ViewerE2E, InformationOverlayShowsTheFileAndTheCamera) {
    const fs::path photo = dir_ / "photo.jpg";
    WritePhoto(photo, kAreaW, kAreaH, kYellow);
    const fs::path tagged = dir_ / "display-p3.jpg";  // a step from photo.jpg
    WritePhoto(tagged, kAreaW, kAreaH, kYellow, DisplayP3Profile());
    StartViewer({photo.string()});
    // The overlay's corner of the area, as the picture alone shows it.
    const auto corner = [&] { return X().Region(winX_ + kAreaX + 8, winY_ + kAreaY + 8, 120, 40); };
    const auto darkPixels = [](const std::vector<Rgb>& region) {
        return std::count_if(region.begin(), region.end(), [](Rgb p) { return p.r + p.g + p.b < 200; });
    };
    ExpectAreaColour(20, 20, kYellow, "the picture under the corner");
    EXPECT_EQ(darkPixels(corner()), 0);

    std::size_t from = Mark();
    Key("i", "information");
    const auto text = viewer_.WaitForPrefix("information-text ", 5s, from);
    ASSERT_TRUE(text);
    const auto grouped = [](std::uintmax_t n) {
        const std::string s = std::to_string(n);
        return s.size() > 3 ? s.substr(0, s.size() - 3) + "," + s.substr(s.size() - 3) : s;
    };
    EXPECT_EQ(*text, "information-text photo.jpg|540 x 350 pixels, " + grouped(fs::file_size(photo)) +
                         " bytes|Format: JPEG|Colour: sRGB|Camera: TestCam 1");
    // The box is dark under its white text: most of the corner turns dark.
    const auto until = Clock::now() + 3s;
    while (darkPixels(corner()) <= 120 * 40 / 2 && Clock::now() < until) std::this_thread::sleep_for(20ms);
    EXPECT_GT(darkPixels(corner()), 120 * 40 / 2) << "no overlay box on screen";
    from = Mark();
    Key("i", "information");
    ExpectAreaColour(20, 20, kYellow, "the corner once the overlay is off");
    EXPECT_EQ(darkPixels(corner()), 0);

    // On again, then the next picture: its profile, named as the file names it.
    Key("i", "information");
    from = Mark();
    Key("space", "next");
    const std::string taggedText = "information-text display-p3.jpg|540 x 350 pixels, " + grouped(fs::file_size(tagged)) +
                                   " bytes|Format: JPEG|Colour: Display P3 (ICC)|Camera: TestCam 1";
    EXPECT_TRUE(viewer_.WaitForLine([&](const std::string& l) { return l == taggedText; }, 5s, from))
        << "no overlay naming the profile; last: "
        << [&] { const auto lines = LinesSince(from, "information-text "); return lines.empty() ? "" : lines.back(); }();
    // Drawn in the display's colours (sRGB here): the yellow the profile means, not the file's numbers.
    std::uint8_t meant[4] = {std::uint8_t(kYellow.b), std::uint8_t(kYellow.g), std::uint8_t(kYellow.r), 255};
    ASSERT_TRUE(colour::ConvertColours(meant, 1, 1, 4, colour::ColourDescription::FromIcc(DisplayP3Profile()), {},
                                       colour::AlphaLayout::Ignored));
    ASSERT_FALSE(Near({meant[2], meant[1], meant[0]}, kYellow));
    ExpectAreaColour(270, 175, {meant[2], meant[1], meant[0]}, "the tagged picture");
}

// An animated GIF of whole-picture frames in the given colours, each shown `delay` hundredths.
std::vector<std::uint8_t> AnimatedGif(int w, int h, const std::vector<Rgb>& colours, int delay) {
    std::vector<test::gif::Rgb> table;
    for (const Rgb& c : colours) table.push_back({std::uint8_t(c.r), std::uint8_t(c.g), std::uint8_t(c.b)});
    test::gif::Writer gif(w, h);
    gif.globalTable(table).application("NETSCAPE2.0", {1, 0, 0});  // loops for ever
    for (std::size_t i = 0; i < colours.size(); ++i) {
        test::gif::Image frame;
        frame.width = w;
        frame.height = h;
        frame.indices.assign(std::size_t(w) * h, std::uint8_t(i));
        gif.graphicControl(-1, 1, delay).image(frame);
    }
    return gif.finish();
}

// The frames of `name` (100 x 50: red, green, blue, 300 ms each, for ever) follow one another on
// screen at the file's pace and loop; a step stops them.
TEST_F(ViewerE2E, PlaysAnAnimatedGifOnScreenAndStopsWhenSteppingAway) {
    PlaysAndStops("b-moving.gif", AnimatedGif(100, 50, {kRed, kGreen, kBlue}, 30));
}

// Through the imaging library, which the viewer finds beside it.
TEST_F(ViewerE2E, PlaysAnAnimatedWebpOnScreenAndStopsWhenSteppingAway) {
    PlaysAndStops("b-moving.webp", test::readFile(fs::path(TESSARY_SOURCE_DIR) / "tests/data/animation/three-colours.webp"));
}

// Frames in linear light (gAMA 1.0): each is converted for the display as the still picture is,
// (64,0,0) showing as (137,0,0) -- not only the first one.
TEST_F(ViewerE2E, PlaysATaggedAnimationInTheDisplaysColours) {
    PlaysAndStops("b-linear.png", test::readFile(fs::path(TESSARY_SOURCE_DIR) / "tests/data/animation/linear-light.png"),
                  {{137, 0, 0}, {0, 137, 0}, {0, 0, 137}});
}

void ViewerE2E::PlaysAndStops(const std::string& name, const std::vector<std::uint8_t>& bytes,
                              std::vector<Rgb> colours) {
    if (colours.empty()) colours = {kRed, kGreen, kBlue};
    test::writeFile(dir_ / name, bytes);
    WriteBmp(dir_ / "a-still.bmp", 100, 50, kBlue);
    StartViewer({(dir_ / name).string()});
    const std::size_t from = Mark();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ExpectAreaColour(270, 175, colours[0], "first frame");
        ExpectAreaColour(270, 175, colours[1], "second frame");
        ExpectAreaColour(270, 175, colours[2], "third frame");
    }
    // Frames about 300 ms apart, counted from the first (the machine may be busy: a wide margin).
    std::vector<long long> times;
    for (const std::string& l : LinesSince(from, "animation-frame ")) {
        long long index = 0, ns = 0;
        if (std::sscanf(l.c_str(), "animation-frame %lld %lld", &index, &ns) == 2) times.push_back(ns);
    }
    ASSERT_GE(times.size(), 4u);
    for (std::size_t i = 1; i < times.size(); ++i) {
        const double ms = double(times[i] - times[i - 1]) / 1e6;
        EXPECT_GT(ms, 200.0) << "frame " << i;
        EXPECT_LT(ms, 450.0) << "frame " << i;
    }

    Key("space", "next");  // to a-still.bmp
    ExpectPictureAt(270, 175, 100, 50, kBlue);
    const std::size_t stepped = Mark();
    std::this_thread::sleep_for(800ms);
    EXPECT_TRUE(LinesSince(stepped, "animation-frame ").empty()) << "the animation went on after the step";
    ExpectAreaColour(270, 175, kBlue, "the still picture stays");
}

namespace zoom {
// 1080 x 700: red, green, blue and yellow quarters, and a black 20 x 20 square in the middle.
constexpr int kW = 1080, kH = 700;
void WriteQuarters(const fs::path& path) {
    std::vector<std::uint8_t> bgra(std::size_t(kW) * kH * 4);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            Rgb c = y < kH / 2 ? (x < kW / 2 ? kRed : kGreen) : (x < kW / 2 ? kBlue : kYellow);
            if (std::abs(x - kW / 2 + 0.5) < 10 && std::abs(y - kH / 2 + 0.5) < 10) c = {0, 0, 0};
            std::uint8_t* p = &bgra[(std::size_t(y) * kW + x) * 4];
            p[0] = std::uint8_t(c.b);
            p[1] = std::uint8_t(c.g);
            p[2] = std::uint8_t(c.r);
            p[3] = 255;
        }
    test::writeFile(path, test::makeBmp(kW, kH, 24, bgra));
}
constexpr Rgb kBlack{0, 0, 0};
}  // namespace zoom

// Zoom by keys and wheel, pan by keys and dragging, turn and mirror, all checked on the screen;
// the next picture starts fitted and unturned, and so does this one when stepped back to.
TEST_F(ViewerE2E, ZoomsPansAndTurnsThePictureOnShow) {
    using namespace zoom;
    const fs::path folder = dir_ / "zoom";
    fs::create_directories(folder);
    WriteQuarters(folder / "b_quarters.bmp");
    WriteBmp(folder / "a_plain.bmp", 100, 50, kGreen);
    StartViewer({(folder / "b_quarters.bmp").string()});
    const auto view = [&](std::size_t from) {
        const auto line = viewer_.WaitForPrefix("view ", 5s, from);
        return line ? line->substr(5) : std::string("none");
    };

    // Fitted at 50 %: the square is 10 x 10 in the middle of the area.
    ExpectAreaColour(135, 87, kRed, "fitted, top-left quarter");
    ExpectAreaColour(262, 168, kRed, "fitted, beside the small square");

    // 1: one picture pixel per screen pixel, around the middle.
    std::size_t from = Mark();
    Key("1", "view");
    EXPECT_EQ(view(from), "100 zoom 0 plain");
    EXPECT_TRUE(viewer_.WaitForLine([](const std::string& l) { return l == "note 100 %"; }, 2s, from))
        << "no zoom percentage shown";
    ExpectAreaColour(262, 168, kBlack, "1:1, the square at its own size");
    ExpectAreaColour(257, 170, kRed, "1:1, just left of the square");
    // Drawn sharp: one step from the square's edge is the quarter's colour, not a blend.
    ExpectAreaColour(260, 170, kBlack, "1:1, the square's left column");
    ExpectAreaColour(259, 170, kRed, "1:1, the column before it");

    // An arrow pans by an eighth of the area (540 / 8) while zoomed.
    from = Mark();
    Key("Left", "view");
    EXPECT_EQ(LinesSince(from, "label lblName").size(), 0u) << "the arrow stepped instead of panning";
    ExpectAreaColour(337, 175, kBlack, "panned right, the square");
    ExpectAreaColour(262, 168, kRed, "panned right, where the square was");

    // Dragging pans with the pointer; the release is no click.
    from = Mark();
    const int ax = winX_ + kAreaX, ay = winY_ + kAreaY;
    X().Xdotool({"mousemove", std::to_string(ax + 300), std::to_string(ay + 200), "mousedown", "1"});
    for (int i = 1; i <= 10; ++i)
        X().Xdotool({"mousemove", std::to_string(ax + 300 - 10 * i), std::to_string(ay + 200 - 5 * i)});
    X().Xdotool({"mouseup", "1"});
    ASSERT_TRUE(viewer_.WaitForPrefix("done drag", 5s, from));
    EXPECT_TRUE(LinesSince(from, "done click").empty());
    ExpectAreaColour(237, 125, kBlack, "dragged up-left by 100 x 50");
    ExpectAreaColour(337, 175, kYellow, "dragged, where the square was");

    // Back to the fit, then the wheel zooms around the pointer: 67 %, then 100 %, with the
    // picture point under the pointer staying there.
    Key("0", "view");
    ExpectAreaColour(262, 168, kRed, "fitted again");
    from = Mark();
    X().Xdotool({"mousemove", std::to_string(ax + 135), std::to_string(ay + 87)});
    X().Xdotool({"click", "4"});
    X().Xdotool({"click", "4"});
    ASSERT_TRUE(viewer_.WaitForLine([](const std::string& l) { return l.rfind("view 100 ", 0) == 0; }, 5s, from));
    ExpectAreaColour(405, 262, kBlack, "wheel to 100 % around the pointer, the square");
    ExpectAreaColour(393, 262, kRed, "left of it");
    ExpectAreaColour(417, 262, kGreen, "right of it");
    // Out again, below 100 %: shrunk with the quarters where they belong.
    from = Mark();
    Key("minus", "view");
    EXPECT_EQ(view(from), "67 zoom 0 plain");
    Key("minus", "view");
    ExpectAreaColour(135, 87, kRed, "back at the fit, top-left quarter");
    ExpectAreaColour(405, 262, kYellow, "back at the fit, bottom-right quarter");

    // r turns the view clockwise: 700 x 1080 fitted to 227 x 350, blue now top left.
    from = Mark();
    Key("r", "view");
    EXPECT_EQ(view(from), "32 fit 1 plain");
    ExpectAreaColour(200, 80, kBlue, "turned, top left");
    ExpectAreaColour(340, 80, kRed, "turned, top right");
    ExpectAreaColour(200, 270, kYellow, "turned, bottom left");
    ExpectAreaColour(340, 270, kGreen, "turned, bottom right");
    ExpectAreaChecker(100, 175, "turned, beside the narrower picture");
    // h mirrors it left to right.
    Key("h", "view");
    ExpectAreaColour(200, 80, kRed, "mirrored, top left");
    ExpectAreaColour(340, 80, kBlue, "mirrored, top right");
    // Shift+r turns it anticlockwise: mirrored and half turned, the picture's size again.
    from = Mark();
    Key("shift+r", "view");
    EXPECT_EQ(view(from), "50 fit 2 mirrored");
    ExpectAreaColour(135, 87, kBlue, "mirrored and half turned, top left");
    ExpectAreaColour(405, 87, kYellow, "mirrored and half turned, top right");
    ExpectAreaColour(135, 262, kRed, "mirrored and half turned, bottom left");
    // v mirrors top to bottom, which undoes all four.
    from = Mark();
    Key("v", "view");
    EXPECT_EQ(view(from), "50 fit 0 plain");
    ExpectAreaColour(135, 87, kRed, "as the file has it, top left");

    // The next picture starts fitted; back again, this one is as the file has it.
    Key("1", "view");
    Key("r", "view");
    Key("space", "next");
    ExpectPictureAt(270, 175, 100, 50, kGreen);
    Key("Left", "previous");
    ExpectAreaColour(135, 87, kRed, "stepped back, unturned");
    ExpectAreaColour(262, 168, kRed, "stepped back, fitted");
}

// With preloading off (the low-memory mode) the whole picture on show is given back once its
// fitted copy is drawn, and read again whenever it is needed: 1:1, a turn, a larger area; Ctrl+C
// copies it whole, turned as the view is.
TEST_F(ViewerE2E, WithPreloadingOffGivesTheWholePictureBackAndReadsItAgainWhenNeeded) {
    using namespace zoom;
    const fs::path folder = dir_ / "low memory";
    fs::create_directories(folder);
    const fs::path path = folder / "quarters.bmp";
    WriteQuarters(path);
    const auto line = [](std::string want) { return [want](const std::string& l) { return l == want; }; };
    const std::string released = "release shown " + path.string(), whole = "whole " + path.string();
    StartViewer({path.string()}, {}, {"TESSARY_PRELOAD=0"});
    ASSERT_TRUE(viewer_.WaitForLine(line(released), 5s)) << "the whole picture was kept";
    ExpectAreaColour(135, 87, kRed, "fitted, top-left quarter");
    ExpectAreaColour(405, 262, kYellow, "fitted, bottom-right quarter");

    // 1:1 comes from the file again: the square at its own size, drawn sharp.
    std::size_t from = Mark();
    Key("1", "view");
    ASSERT_TRUE(viewer_.WaitForLine(line(whole), 10s, from)) << "not read again for 1:1";
    ExpectAreaColour(260, 170, kBlack, "1:1, the square's left column");
    ExpectAreaColour(259, 170, kRed, "1:1, the column before it");
    from = Mark();
    Key("0", "view");
    ASSERT_TRUE(viewer_.WaitForLine(line(released), 5s, from)) << "kept whole after the fit came back";
    ExpectAreaColour(262, 168, kRed, "fitted again");

    // The clipboard's picture, read back from its PNG.
    const auto copied = [&](const std::string& name) {
        Key("ctrl+c", "copy");
        auto back = std::make_unique<c32bppDIB>();
        const auto png = ReadClipboard(X(), dir_.path(), "image/png");
        EXPECT_TRUE(png) << "no image/png on the clipboard";
        if (png) test::writeFile(dir_ / name, *png);
        if (!png || !back->LoadPicture_File((dir_ / name).string())) back.reset();
        return back;
    };
    const auto rgbAt = [](c32bppDIB& dib, int x, int y) {
        const test::Pixel p = test::pixelAt(dib, x, y);
        return Rgb{p[2], p[1], p[0]};
    };
    auto back = copied("plain.png");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Width(), kW);
    EXPECT_EQ(back->Height(), kH);
    EXPECT_EQ(rgbAt(*back, 10, 10), kRed);
    EXPECT_EQ(rgbAt(*back, kW - 10, kH - 10), kYellow);
    EXPECT_EQ(rgbAt(*back, kW / 2, kH / 2), kBlack);

    // Turned clockwise: the turn is made from the whole picture, which then goes again; the copy
    // is turned too (blue top left, red top right).
    from = Mark();
    Key("r", "view");
    ASSERT_TRUE(viewer_.WaitForLine(line(whole), 10s, from)) << "not read again for the turn";
    ASSERT_TRUE(viewer_.WaitForLine(line(released), 5s, from)) << "kept whole after the turn";
    ExpectAreaColour(200, 80, kBlue, "turned, top left");
    ExpectAreaColour(340, 270, kGreen, "turned, bottom right");
    back = copied("turned.png");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Width(), kH);
    EXPECT_EQ(back->Height(), kW);
    EXPECT_EQ(rgbAt(*back, 10, 10), kBlue);
    EXPECT_EQ(rgbAt(*back, kH - 10, 10), kRed);
    EXPECT_EQ(rgbAt(*back, 10, kW - 10), kYellow);

    // Full size: drawn from the whole picture read again (1080 x 700 as it is), not left as the
    // small copy enlarged or centred.
    from = Mark();
    Key("shift+r", "view");
    ASSERT_TRUE(viewer_.WaitForLine(line(released), 10s, from)) << "kept whole after turning back";
    from = Mark();
    Key("Return", "toggle");
    ASSERT_TRUE(WaitForGeometry(0, 0, XServer::kWidth, XServer::kHeight, from));
    ASSERT_TRUE(viewer_.WaitForLine(line(whole), 10s, from)) << "not read again for full size";
    const int left = (XServer::kWidth - kW) / 2, top = (XServer::kHeight - kH) / 2;
    ExpectAreaColour(left + 10, top + 10, kRed, "full size, top-left corner");
    ExpectAreaColour(left + kW - 10, top + kH - 10, kYellow, "full size, bottom-right corner");
}

}  // namespace
}  // namespace tessary::e2e
