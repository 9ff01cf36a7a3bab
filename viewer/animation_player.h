// Playing a moving picture in the window: a frame source that replaces the shown picture's
// pixels on a timer. Frames are composed and fitted to the picture area on a worker thread of
// the player's own, one frame ahead; the timer lives on the main loop and keeps to the file's
// delays counted from the start (a late frame does not push the ones after it). No GTK drawing
// here: the window is handed each frame and draws it.
#pragma once

#include <glib.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "imaging/c32bppDIB.h"
#include "viewer/picture_loader.h"

namespace tessary {
class AnimationReader;
}

namespace tessary::viewer {

struct AnimationFrame {
    std::size_t index = 0;
    std::unique_ptr<c32bppDIB> picture;
    std::unique_ptr<c32bppDIB> fitted;  // null: drawn as it is
    AreaSize area;
};

class AnimationPlayer {
public:
    // Called on the main loop with each frame when it is due.
    using Show = std::function<void(AnimationFrame)>;
    // Opens `path` on the worker; a file that does not move leaves the player idle. The frames
    // carry `colours` (the file's, as its still picture was read), so they reach the display
    // converted as that picture did.
    AnimationPlayer(std::string path, AreaSize area, colour::ColourDescription colours, Show show);
    // Stops the timer and waits for the worker.
    ~AnimationPlayer();
    AnimationPlayer(const AnimationPlayer&) = delete;
    AnimationPlayer& operator=(const AnimationPlayer&) = delete;

    const std::string& path() const { return path_; }
    // A frame has been shown: the file moves (main loop only).
    bool Moving() const { return dueUs_ >= 0; }
    void SetArea(AreaSize area);

private:
    void Work();
    // Main loop: shows the frame when it is ready and due, then arms the timer for the next.
    void Tick();
    void Arm(std::int64_t dueUs);
    static gboolean OnTimer(gpointer self);
    static gboolean OnReady(gpointer self);

    const std::string path_;
    const colour::ColourDescription colours_;
    const Show show_;
    std::mutex lock_;
    std::condition_variable changed_;
    bool stopping_ = false;
    AreaSize area_;
    std::unique_ptr<AnimationFrame> ready_;  // composed ahead, not yet shown
    int readyDelayMs_ = 0;
    bool finished_ = false;  // the last pass has been composed
    guint timer_ = 0, idle_ = 0;  // main loop sources (main loop only)
    std::int64_t dueUs_ = -1;     // when the ready frame is to show; -1: the first frame, at once
    std::thread worker_;
};

}  // namespace tessary::viewer
