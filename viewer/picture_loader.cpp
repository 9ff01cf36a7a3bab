#include "base/file_io.h"
#include "viewer/picture_loader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <utility>

#include "imaging/colour/colour_convert.h"
#include "imaging/picture_area.h"
#include "base/checked_size.h"
#include "base/load_cancel.h"
#include "platform/picture.h"
#include "viewer/trace.h"

namespace tessary::viewer {

std::optional<FileStamp> StampOf(const std::string& path) {
    struct stat st {};
    if (path.empty() || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return FileStamp{std::int64_t(st.st_size), std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

namespace {

// The whole file when it starts like a JPEG; empty otherwise.
std::vector<std::uint8_t> readJpeg(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::vector<std::uint8_t> bytes;
    struct stat st {};
    std::uint8_t magic[3] = {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 3 &&
        std::uint64_t(st.st_size) <= platform::kMaxImageBytes && pread(fd, magic, 3, 0) == 3 && magic[0] == 0xFF &&
        magic[1] == 0xD8 && magic[2] == 0xFF) {
        bytes.resize(std::size_t(st.st_size));
        bytes.resize(platform::ReadFileAt(fd, bytes.data(), bytes.size(), 0));
    }
    ::close(fd);
    return bytes;
}

std::int64_t threadCpuNs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

}  // namespace

std::unique_ptr<c32bppDIB> DecodeForWindow(const DecodeJob& job, const PreviewSink& preview) {
    const platform::ScopedLoadCancel abandonable(job.abandoned);
    // The first look is decoded beside the whole picture, not before it: the Huffman data must
    // be read whole either way (on grainy photos a reduced decode costs more than half of a
    // full one), so only a second core makes it come early without holding the picture up.
    // It stops as soon as the whole picture is there (or abandoned), not to hold that up either.
    std::atomic<bool> wholeDone = false;
    std::thread firstLook;
    if (preview && job.previewWidth > 0 && job.previewHeight > 0)
        firstLook = std::thread([&] {
            const platform::ScopedLoadCancel stopped(&wholeDone);
            const std::vector<std::uint8_t> bytes = readJpeg(job.path);
            platform::Picture reduced = platform::LoadJpegReduced(bytes, job.previewWidth, job.previewHeight);
            if (!reduced || wholeDone) return;
            auto first = std::make_unique<c32bppDIB>();
            if (first->LoadPicture_StdPicture(reduced) && !wholeDone) preview(std::move(first));
        });
    auto picture = std::make_unique<c32bppDIB>();
    const bool loaded = picture->LoadPicture_File(job.path, 256, 256, false, 32);
    wholeDone = true;
    if (firstLook.joinable()) firstLook.join();
    // A failed load still hands back its message, in a container without a picture.
    if (!loaded && picture->LoadMessage().empty()) return nullptr;
    return picture;
}

std::unique_ptr<c32bppDIB> FitForWindow(c32bppDIB& picture, AreaSize area) {
    if (area.width <= 0 || area.height <= 0) return nullptr;
    const std::int64_t start = trace::nowNs();
    std::unique_ptr<c32bppDIB> fitted = FitToArea(picture, area.width, area.height);
    const std::int64_t fittedAt = trace::nowNs();
    // Only the drawn copy is converted to the display's colours, here on the worker; a picture
    // that needs none costs nothing more.
    const std::int64_t convertCpu = threadCpuNs();
    const colour::ColourDescription display = colour::DisplayColours();
    if (picture.Handle() && !picture.ColourDescription().sameColours(display)) {
        if (!fitted) picture.CopyImageTo(fitted);
        if (fitted) colour::ConvertContainer(*fitted, display);
    }
    // For bench/: nanoseconds spent fitting, then converting; and the converting thread's own
    // time, which a busy machine's other threads do not lengthen.
    if (trace::enabled())
        trace::emit("fit", std::to_string(fittedAt - start) + " " + std::to_string(trace::nowNs() - fittedAt) + " " +
                               std::to_string(threadCpuNs() - convertCpu));
    return fitted;
}

PictureLoader::PictureLoader(std::function<void()> wake, Decoder decoder, int workers, Fitter fitter)
    : wake_(std::move(wake)), decoder_(std::move(decoder)), fitter_(std::move(fitter)), workers_(std::max(workers, 1)) {
    for (int i = 0; i < workers_; ++i) threads_.emplace_back([this] { Work(); });
}

PictureLoader::~PictureLoader() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
        show_.reset();
        preloads_.clear();
        for (const auto& r : running_) r->abandoned = true;
    }
    changed_.notify_all();
    for (std::thread& t : threads_) t.join();
}

std::uint64_t PictureLoader::Show(const DecodeJob& job) {
    std::uint64_t ticket;
    {
        std::lock_guard guard(lock_);
        ticket = ++ticket_;
        // A refit of this picture waiting in the queue: only its fitting is left.
        std::unique_ptr<c32bppDIB> decoded;
        std::optional<FileStamp> stamp;
        for (Queued& q : preloads_)
            if (q.job.path == job.path && q.decoded) {
                decoded = std::move(q.decoded);
                stamp = q.stamp;
            }
        std::erase_if(preloads_, [&](const Queued& q) { return q.job.path == job.path; });
        show_.reset();
        for (const auto& r : running_)
            if (r->path != job.path) r->abandoned = true;
        // The same picture already being decoded (a preload, or a Show since superseded):
        // its result answers this request.
        // (Not one already given up: that one may have stopped, and comes back empty.)
        const auto same = std::find_if(running_.begin(), running_.end(),
                                       [&](const auto& r) { return r->path == job.path && !r->abandoned; });
        if (same != running_.end())
            (*same)->ticket = ticket;
        else
            show_ = Queued{job, std::move(decoded), stamp};
    }
    changed_.notify_all();
    return ticket;
}

void PictureLoader::CancelShow() {
    std::lock_guard guard(lock_);
    ++ticket_;
    show_.reset();
    for (const auto& r : running_)
        if (!r->preload || r->ticket) r->abandoned = true;
}

void PictureLoader::Preload(const std::string& path) {
    {
        std::lock_guard guard(lock_);
        if (std::any_of(preloads_.begin(), preloads_.end(), [&](const Queued& q) { return q.job.path == path; }))
            return;
        if (show_ && show_->job.path == path) return;
        if (std::any_of(running_.begin(), running_.end(), [&](const auto& r) { return r->path == path && !r->abandoned; }))
            return;
        preloads_.push_back(Queued{DecodeJob{path}, nullptr, std::nullopt});
    }
    changed_.notify_all();
}

void PictureLoader::Refit(const std::string& path, std::optional<FileStamp> stamp,
                          std::unique_ptr<c32bppDIB> picture) {
    if (!picture) return;
    {
        std::lock_guard guard(lock_);
        if (show_ && show_->job.path == path) return;
        std::erase_if(preloads_, [&](const Queued& q) { return q.job.path == path; });
        // Ahead of the decodes: it is the cheaper work, and its picture is held meanwhile.
        preloads_.insert(preloads_.begin(), Queued{DecodeJob{path}, std::move(picture), stamp});
    }
    changed_.notify_all();
}

void PictureLoader::CancelPreloads() {
    std::lock_guard guard(lock_);
    std::erase_if(preloads_, [](const Queued& q) { return !q.decoded; });
}

void PictureLoader::RetainPreloads(const std::vector<std::string>& wanted) {
    const auto unwanted = [&](const std::string& path) {
        return std::find(wanted.begin(), wanted.end(), path) == wanted.end();
    };
    std::lock_guard guard(lock_);
    std::erase_if(preloads_, [&](const Queued& q) { return unwanted(q.job.path); });
    for (const auto& r : running_)
        if (r->preload && r->ticket == 0 && unwanted(r->path)) r->abandoned = true;
}

void PictureLoader::SetArea(AreaSize area) {
    std::lock_guard guard(lock_);
    area_ = area;
}

std::uint64_t PictureLoader::CurrentTicket() const {
    std::lock_guard guard(lock_);
    return ticket_;
}

std::vector<LoadResult> PictureLoader::TakeResults() {
    std::lock_guard guard(lock_);
    return std::exchange(results_, {});
}

void PictureLoader::Work() {
    std::unique_lock guard(lock_);
    for (;;) {
        // One preload at a time, and only while another worker stays free for a Show.
        const auto preloadMayStart = [&] {
            const bool preloading = std::any_of(running_.begin(), running_.end(), [](const auto& r) { return r->preload; });
            return !preloads_.empty() && !preloading && int(running_.size()) + 1 < workers_;
        };
        changed_.wait(guard, [&] { return stopping_ || show_ || preloadMayStart(); });
        if (stopping_) return;
        auto run = std::make_shared<Running>();
        Queued next;
        if (show_) {
            next = std::move(*show_);
            show_.reset();
            run->ticket = ticket_;
        } else {
            next = std::move(preloads_.front());
            preloads_.erase(preloads_.begin());
            run->preload = true;
        }
        DecodeJob job = std::move(next.job);
        run->path = job.path;
        job.abandoned = &run->abandoned;
        running_.push_back(run);
        guard.unlock();

        const std::optional<FileStamp> stamp = next.decoded ? next.stamp : StampOf(job.path);
        PreviewSink preview;
        if (!run->preload)
            preview = [&](std::unique_ptr<c32bppDIB> first) {
                LoadResult r;
                r.kind = LoadResult::Kind::Preview;
                r.path = job.path;
                r.stamp = stamp;
                r.picture = std::move(first);
                {
                    std::lock_guard inner(lock_);
                    r.ticket = run->ticket;
                    // A preview nobody waits for any more is not worth a frame.
                    if (run->ticket != ticket_ || stopping_) return;
                    results_.push_back(std::move(r));
                }
                wake_();
            };
        std::unique_ptr<c32bppDIB> picture = next.decoded ? std::move(next.decoded) : decoder_(job, preview);
        std::string message = picture ? picture->LoadMessage() : std::string();
        if (picture && !picture->Handle()) picture.reset();
        // Fitted for the area as it is now: a size change while the decode ran is seen here.
        AreaSize area;
        {
            std::lock_guard inner(lock_);
            area = area_;
        }
        std::unique_ptr<c32bppDIB> fitted;
        AreaSize fittedFor;  // 0 x 0: not fitted (given up, or nothing to fit to)
        if (picture && fitter_ && !run->abandoned) {
            fitted = fitter_(*picture, area);
            fittedFor = area;
        }

        guard.lock();
        std::erase(running_, run);
        const bool deliver = !stopping_;
        if (deliver) {
            LoadResult r;
            r.kind = run->ticket ? LoadResult::Kind::Shown : LoadResult::Kind::Preloaded;
            r.ticket = run->ticket;
            r.superseded = run->ticket != 0 && run->ticket != ticket_;
            r.path = job.path;
            r.stamp = stamp;
            r.picture = std::move(picture);
            r.message = std::move(message);
            r.fitted = std::move(fitted);
            r.area = fittedFor;
            results_.push_back(std::move(r));
        }
        guard.unlock();
        picture.reset();
        fitted.reset();  // a result nobody takes is freed outside the lock
        if (deliver) wake_();
        changed_.notify_all();  // a preload may start now
        guard.lock();
    }
}

}  // namespace tessary::viewer
