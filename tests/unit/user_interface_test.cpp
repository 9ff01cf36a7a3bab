// Only the thread that installed the user interface shows anything: a load on a worker that
// meets a zlib call error keeps the message for the caller instead of opening a dialog there.
#include <gtest/gtest.h>

#include <thread>

#include "platform/user_interface.h"
#include "support/test_support.h"
#include "unit/png_test_helpers.h"

namespace tessary::test {
namespace {

struct Recorder : platform::UserInterface {
    std::vector<std::string> messages;
    std::vector<std::thread::id> threads;
    void ShowMessage(std::string_view text, std::string_view, platform::MessageIcon) override {
        messages.emplace_back(text);
        threads.push_back(std::this_thread::get_id());
    }
    platform::Answer AskYesNo(std::string_view, std::string_view) override { return platform::Answer::Yes; }
};

struct Installed {
    explicit Installed(Recorder& r) { platform::SetUserInterface(&r); }
    ~Installed() { platform::SetUserInterface(nullptr); }
};

TEST(UserInterfaceThread, ALoadOnAWorkerReportsAZlibCallErrorWithoutTouchingTheInterface) {
    const ScopedEnv zlib("TESSARY_ZLIB", TESSARY_ZLIB_WITHOUT_CRC);
    // The palette's checksum call meets the missing crc32, an error the user is to see; the
    // header's stored CRC of 0 is never checked, so the walk gets that far.
    const Raster indices{3, 2, 1, 8, {0, 1, 0, 1, 0, 1}};
    std::vector<std::uint8_t> png = makePng(indices, 3, false, {{"PLTE", {255, 0, 0, 0, 0, 255}}});
    std::fill(png.begin() + 29, png.begin() + 33, 0);

    // On the interface's own thread the call error is shown, as a load always did.
    Recorder recorder;
    {
        const Installed installed(recorder);
        c32bppDIB dib;
        auto bytes = png;
        dib.LoadPicture_Stream(bytes);
        ASSERT_EQ(recorder.messages.size(), 1u) << dib.LastLoadError();
        EXPECT_NE(recorder.messages[0].find("Function not found"), std::string::npos) << recorder.messages[0];
        EXPECT_EQ(dib.LoadMessage(), "");
    }

    recorder.messages.clear();
    recorder.threads.clear();
    const Installed installed(recorder);
    c32bppDIB dib;
    std::thread worker([&] {
        auto bytes = png;
        dib.LoadPicture_Stream(bytes);
    });
    worker.join();
    EXPECT_TRUE(recorder.messages.empty());
    EXPECT_NE(dib.LoadMessage().find("Function not found"), std::string::npos) << dib.LoadMessage();

    // A later load without anything to report clears it.
    const ScopedEnv noZlib("TESSARY_ZLIB", "");
    std::thread again([&] {
        auto bytes = png;
        EXPECT_TRUE(dib.LoadPicture_Stream(bytes));
    });
    again.join();
    EXPECT_EQ(dib.LoadMessage(), "");
}

#ifdef NDEBUG
// A release build refuses the call: nothing reaches the interface, the question is answered No.
TEST(UserInterfaceThread, CallsFromAnotherThreadAreRefused) {
    Recorder recorder;
    const Installed installed(recorder);
    platform::Answer answer = platform::Answer::Yes;
    std::thread other([&] {
        EXPECT_FALSE(platform::OnUserInterfaceThread());
        platform::ShowMessage("from a worker", "Tessary", platform::MessageIcon::None);
        answer = platform::AskYesNo("from a worker?", "Tessary");
    });
    other.join();
    EXPECT_TRUE(recorder.messages.empty());
    EXPECT_EQ(answer, platform::Answer::No);
    EXPECT_TRUE(platform::OnUserInterfaceThread());
    EXPECT_EQ(platform::AskYesNo("here?", "Tessary"), platform::Answer::Yes);
}
#else
TEST(UserInterfaceThreadDeathTest, ADebugBuildStopsOnACallFromAnotherThread) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Recorder recorder;
    const Installed installed(recorder);
    EXPECT_DEATH(std::thread([] { platform::ShowMessage("from a worker", "Tessary", platform::MessageIcon::None); }).join(),
                 "another thread");
}
#endif

}  // namespace
}  // namespace tessary::test
