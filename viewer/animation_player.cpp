#include "viewer/animation_player.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "formats/animation.h"
#include "imaging/file_helpers.h"

namespace tessary::viewer {

namespace {

// The file's bytes when it can move: a GIF, a PNG whose animation control lies among its first
// chunks (it must come before the image data, which follow the header at once in practice), so
// that a large still PNG is not read twice, or a WebP or AVIF whose header says it moves.
std::vector<std::uint8_t> movingBytes(const std::string& path) {
    std::vector<std::uint8_t> bytes;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return bytes;
    std::uint8_t head[4096];
    const std::size_t got = ReadFileAt(fd, head, sizeof head, 0);
    const bool gif = got >= 6 && std::memcmp(head, "GIF8", 4) == 0;
    const bool apng = got >= 8 && head[0] == 0x89 && std::memcmp(head + 1, "PNG", 3) == 0 &&
                      std::search(head, head + got, "acTL", "acTL" + 4) != head + got;
    const bool library = LooksLikeLibraryAnimation({head, got});
    const std::int64_t size = FileSizeOf(fd);
    if ((gif || apng || library) && size > 0) {
        bytes.resize(std::size_t(size));
        bytes.resize(ReadFileAt(fd, bytes.data(), bytes.size(), 0));
    }
    ::close(fd);
    return bytes;
}

}  // namespace

AnimationPlayer::AnimationPlayer(std::string path, AreaSize area, colour::ColourDescription colours, Show show)
    : path_(std::move(path)), colours_(std::move(colours)), show_(std::move(show)), area_(area) {
    worker_ = std::thread([this] { Work(); });
}

AnimationPlayer::~AnimationPlayer() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
    }
    changed_.notify_all();
    worker_.join();
    if (timer_) g_source_remove(timer_);
    if (idle_) g_source_remove(idle_);
}

void AnimationPlayer::SetArea(AreaSize area) {
    std::lock_guard<std::mutex> hold(lock_);
    area_ = area;
}

void AnimationPlayer::Work() {
    const std::vector<std::uint8_t> bytes = movingBytes(path_);
    const std::unique_ptr<AnimationReader> reader = bytes.empty() ? nullptr : OpenAnimation(bytes);
    if (!reader) return;
    int pass = 1;
    bool told = false;
    for (;;) {
        AreaSize area;
        {
            std::unique_lock<std::mutex> hold(lock_);
            changed_.wait(hold, [&] { return stopping_ || !ready_; });
            if (stopping_) return;
            area = area_;
        }
        auto frame = std::make_unique<AnimationFrame>();
        frame->index = reader->NextIndex();
        frame->picture = std::make_unique<c32bppDIB>();
        int delayMs = 0;
        const bool composed = reader->NextFrame(*frame->picture, delayMs);
        if (!told && !reader->EndReason().empty()) {
            // The frames before it play on; the window has no place for a reason that late.
            std::fprintf(stderr, "tessary: %s: %s\n", path_.c_str(), reader->EndReason().c_str());
            told = true;
        }
        if (!composed) return;
        frame->picture->SetColourDescription(colours_);
        frame->fitted = FitForWindow(*frame->picture, area);
        frame->area = area;
        const bool last = reader->NextIndex() == 0 && reader->Plays() != 0 && pass++ >= reader->Plays();
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (stopping_) return;
            ready_ = std::move(frame);
            readyDelayMs_ = delayMs;
            finished_ = last;
            // The main loop looks when the frame is due; the first one (or one that comes late)
            // is fetched at once.
            if (!idle_) idle_ = g_idle_add_full(G_PRIORITY_HIGH, OnReady, this, nullptr);
        }
        if (last) return;
    }
}

gboolean AnimationPlayer::OnReady(gpointer self) {
    auto* p = static_cast<AnimationPlayer*>(self);
    {
        std::lock_guard<std::mutex> hold(p->lock_);
        p->idle_ = 0;
    }
    if (!p->timer_) p->Tick();
    return G_SOURCE_REMOVE;
}

gboolean AnimationPlayer::OnTimer(gpointer self) {
    auto* p = static_cast<AnimationPlayer*>(self);
    p->timer_ = 0;
    p->Tick();
    return G_SOURCE_REMOVE;
}

void AnimationPlayer::Arm(std::int64_t dueUs) {
    // GLib's timeouts round to milliseconds and may fire early by that: the tick checks again.
    const std::int64_t waitUs = std::max<std::int64_t>(dueUs - g_get_monotonic_time(), 0);
    timer_ = g_timeout_add_full(G_PRIORITY_HIGH, guint(waitUs / 1000), OnTimer, this, nullptr);
}

void AnimationPlayer::Tick() {
    const std::int64_t now = g_get_monotonic_time();
    if (dueUs_ >= 0 && now < dueUs_ - 300) return Arm(dueUs_);
    std::unique_ptr<AnimationFrame> frame;
    int delayMs = 0;
    bool last = false;
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (!ready_) return;  // still composing: OnReady comes back
        frame = std::move(ready_);
        delayMs = readyDelayMs_;
        last = finished_;
    }
    changed_.notify_all();
    // Due times follow from the first frame's, so that lateness does not add up.
    dueUs_ = (dueUs_ < 0 ? now : dueUs_) + std::int64_t(delayMs) * 1000;
    show_(std::move(*frame));
    if (!last) Arm(dueUs_);
}

}  // namespace tessary::viewer
