// Loading pictures off the user-interface thread. The window asks for the picture it wants on
// screen (Show) and for its neighbours (Preload); worker threads decode each into a container
// of its own and hand the results back through TakeResults, after calling `wake` from the
// worker so that the window's main loop can come and fetch them. No GTK here.
//
// A newer Show supersedes every older one: requests not yet started are dropped, and a
// decode already running is abandoned (its job's flag is raised; the window's decoder then
// stops within a few rows) and comes back marked as superseded. A Show also abandons the
// preloads running for other pictures, so that the picture asked for has the cores. A Show for
// a picture that is being preloaded takes that decode over instead of starting a second one.
// Preloads run one at a time and never take the last free worker, so a Show never waits for one.
//
// Every picture decoded is also fitted to the picture area's size given by SetArea, on the
// worker, so that putting it on screen costs what the area costs, not what the picture does.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "imaging/c32bppDIB.h"

namespace tessary::viewer {

// What identifies a file's content without reading it: its size and modification time.
struct FileStamp {
    std::int64_t size = -1;
    std::int64_t modifiedNs = 0;
    bool operator==(const FileStamp&) const = default;
};
// Nothing when the path names no regular file.
std::optional<FileStamp> StampOf(const std::string& path);

struct DecodeJob {
    std::string path;
    // The area a reduced first frame is fitted to; 0 x 0: no reduced frame.
    int previewWidth = 0, previewHeight = 0;
    // Raised by the loader when nobody waits for this decode any more (set for the decoder).
    const std::atomic<bool>* abandoned = nullptr;
};

// A decoder reports a reduced first frame through `preview` (at most once, before it returns,
// from any thread)
// and returns the full picture, or null when the file cannot be loaded (or a container without a
// picture that carries the load's message).
using PreviewSink = std::function<void(std::unique_ptr<c32bppDIB>)>;
using Decoder = std::function<std::unique_ptr<c32bppDIB>(const DecodeJob&, const PreviewSink&)>;

// The window's decoder: LoadPicture_File with the window's arguments (256 x 256, 32 bits), and
// beside it, for a JPEG at least twice as large as the area, a reduced decode as the first frame;
// both give up when the job is abandoned.
std::unique_ptr<c32bppDIB> DecodeForWindow(const DecodeJob& job, const PreviewSink& preview);

// The size of the picture area, in device pixels; 0 x 0: nothing is fitted ahead.
struct AreaSize {
    int width = 0, height = 0;
    bool operator==(const AreaSize&) const = default;
};

// Makes the picture as it is drawn into an area of that size; null when it is drawn as it is.
using Fitter = std::function<std::unique_ptr<c32bppDIB>(c32bppDIB&, AreaSize)>;
std::unique_ptr<c32bppDIB> FitForWindow(c32bppDIB& picture, AreaSize area);

struct LoadResult {
    enum class Kind { Shown, Preview, Preloaded };
    Kind kind = Kind::Shown;
    std::uint64_t ticket = 0;  // of the Show it answers; 0 for a preload
    bool superseded = false;   // a newer Show came after it
    std::string path;
    std::optional<FileStamp> stamp;  // taken before the decode
    std::unique_ptr<c32bppDIB> picture;  // null: the load failed
    std::string message;                 // what the decode asks the window to show (its thread only)
    std::unique_ptr<c32bppDIB> fitted;   // the picture fitted to `area` (null: draw it as it is)
    AreaSize area;                       // what the picture was fitted for
};

class PictureLoader {
public:
    // `wake` is called on a worker thread whenever results are waiting.
    PictureLoader(std::function<void()> wake, Decoder decoder = DecodeForWindow, int workers = 2,
                  Fitter fitter = FitForWindow);
    // Waits for the decodes running; their results are dropped.
    ~PictureLoader();
    PictureLoader(const PictureLoader&) = delete;
    PictureLoader& operator=(const PictureLoader&) = delete;

    // The ticket of this request, which supersedes all earlier ones.
    std::uint64_t Show(const DecodeJob& job);
    // Supersedes the current Show without asking for another picture.
    void CancelShow();
    // Queued after the preloads already asked for; nothing when that path is queued or running.
    void Preload(const std::string& path);
    // Fits a picture decoded before (a kept neighbour, after the area changed size) as a preload
    // does; it comes back as a preload's result. A Show of that path takes it over.
    void Refit(const std::string& path, std::optional<FileStamp> stamp, std::unique_ptr<c32bppDIB> picture);
    // Drops the preloads not yet started (not the refits: their pictures are decoded already).
    void CancelPreloads();
    // Drops the preloads, queued or running, of pictures not in `wanted`: running ones are
    // abandoned, so that the window's own work has the cores.
    void RetainPreloads(const std::vector<std::string>& wanted);
    std::uint64_t CurrentTicket() const;
    // The area the pictures decoded from now on are fitted to.
    void SetArea(AreaSize area);
    std::vector<LoadResult> TakeResults();

private:
    // A request not yet started; `decoded` set: only the fitting is left to do.
    struct Queued {
        DecodeJob job;
        std::unique_ptr<c32bppDIB> decoded;
        std::optional<FileStamp> stamp;
    };
    struct Running {
        std::string path;
        bool preload = false;
        std::uint64_t ticket = 0;  // a preload taken over by a Show gets that Show's ticket
        std::atomic<bool> abandoned = false;
    };
    void Work();

    std::function<void()> wake_;
    Decoder decoder_;
    Fitter fitter_;
    int workers_;
    mutable std::mutex lock_;
    std::condition_variable changed_;
    bool stopping_ = false;
    std::uint64_t ticket_ = 0;
    AreaSize area_;
    std::optional<Queued> show_;  // the newest Show, not yet started
    std::vector<Queued> preloads_;
    std::vector<std::shared_ptr<Running>> running_;
    std::vector<LoadResult> results_;
    std::vector<std::thread> threads_;
};

}  // namespace tessary::viewer
