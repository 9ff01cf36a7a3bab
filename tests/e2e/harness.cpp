/*
 * Implements the child-process and X server helpers declared in harness.h. Process starts a child
 * with posix_spawnp and can pipe its stdout to a reader thread, which splits it into lines under
 * mutex_ and wakes waiters through changed_. Running caches the exit status in status_ once
 * waitpid reaps the child, and Wait and Terminate poll through it. XServer runs Xvfb as a captured
 * Process whose first line gives the display number, then opens that display with retries. Its
 * other methods read pixels from the root window or run xdotool as short-lived Processes with
 * Environment().
 */
#include "harness.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>

// The POSIX global environment, copied in Start so the child inherits it.
extern char** environ;

namespace tessary::e2e {

// Terminate comes first: the reader thread only ends at EOF, which arrives once the child holding
// the write end has exited, so joining a running child's reader could block indefinitely.
Process::~Process() {
    Terminate();
    if (reader_.joinable()) reader_.join();
}

bool Process::Start(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                    bool captureOutput, bool quiet, const std::string& workingFolder) {
    // A map lets extraEnv override inherited variables of the same name. An entry such as
    // "WAYLAND_DISPLAY=" sets an empty value rather than removing the variable. Strings without
    // '=' are skipped.
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string s = *e;
        const auto eq = s.find('=');
        if (eq != std::string::npos) env[s.substr(0, eq)] = s.substr(eq + 1);
    }
    for (const std::string& s : extraEnv) {
        const auto eq = s.find('=');
        if (eq != std::string::npos) env[s.substr(0, eq)] = s.substr(eq + 1);
    }
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
    std::vector<char*> envp, args;
    for (std::string& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    // posix_spawnp takes non-const char*, so it gets pointers into these copies, which live until
    // the spawn returns.
    std::vector<std::string> argCopy = argv;
    for (std::string& s : argCopy) args.push_back(s.data());
    args.push_back(nullptr);

    int pipeFds[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (captureOutput) {
        // O_CLOEXEC keeps both pipe ends out of other children; the dup2 onto stdout gives the
        // child a descriptor without that flag.
        if (pipe2(pipeFds, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    // Otherwise diagnostics of the programs under test stay visible in the test log.
    if (quiet) posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (!workingFolder.empty()) posix_spawn_file_actions_addchdir_np(&actions, workingFolder.c_str());
    const int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops its write end so the child is the only writer, and read returns 0 once the
    // child exits.
    if (captureOutput) close(pipeFds[1]);
    if (rc != 0) {
        pid_ = -1;
        if (captureOutput) close(pipeFds[0]);
        return false;
    }
    // The thread uses this, so the destructor joins it before the Process goes away.
    if (captureOutput) reader_ = std::thread([this, fd = pipeFds[0]] { Reader(fd); });
    return true;
}

// Stored lines lack the '\n'. A final fragment with no newline stays in pending and is dropped at
// EOF or on a read error.
void Process::Reader(int fd) {
    std::string pending;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        pending.append(buffer, std::size_t(n));
        std::size_t eol;
        while ((eol = pending.find('\n')) != std::string::npos) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                lines_.push_back(pending.substr(0, eol));
            }
            pending.erase(0, eol + 1);
            changed_.notify_all();
        }
    }
    close(fd);
}

bool Process::Running() {
    // After the child is reaped, it is not waited for again; pid_ at -1 means never started.
    if (pid_ <= 0 || status_) return false;
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        // A child killed by SIGTERM (15) reports 143.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }
    return true;
}

// Polls every 5 ms. For a process that never started, it returns at once with no status.
std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    while (Running()) {
        if (Clock::now() > end) return std::nullopt;
        std::this_thread::sleep_for(5ms);
    }
    return status_;
}

// SIGTERM with a 3 s grace period, then SIGKILL and another 3 s.
void Process::Terminate() {
    if (!Running()) return;
    kill(pid_, SIGTERM);
    if (!Wait(3s)) {
        kill(pid_, SIGKILL);
        Wait(3s);
    }
}

void Process::DrainOutput() {
    if (reader_.joinable()) reader_.join();
}

std::vector<std::string> Process::Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

std::size_t Process::LineCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_.size();
}

// match runs with mutex_ held, so it must not call Lines or LineCount. next keeps the scan
// position, so each line is tested once.
std::optional<std::string> Process::WaitForLine(const std::function<bool(const std::string&)>& match,
                                                std::chrono::milliseconds timeout, std::size_t from,
                                                std::size_t* index) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto end = Clock::now() + timeout;
    std::size_t next = from;
    for (;;) {
        for (; next < lines_.size(); ++next) {
            if (match(lines_[next])) {
                if (index) *index = next;
                return lines_[next];
            }
        }
        // Spurious wakeups loop back to the scan. On timeout, lines that arrived in the meantime
        // still get one last scan before giving up.
        if (changed_.wait_until(lock, end) == std::cv_status::timeout && next >= lines_.size()) return std::nullopt;
    }
}

std::optional<std::string> Process::WaitForPrefix(const std::string& prefix, std::chrono::milliseconds timeout,
                                                  std::size_t from, std::size_t* index) {
    return WaitForLine([&](const std::string& l) { return l.rfind(prefix, 0) == 0; }, timeout, from, index);
}

std::string ToString(Rgb c) {
    char text[32];
    // {255, 0, 16} gives "#ff0010".
    std::snprintf(text, sizeof text, "#%02x%02x%02x", c.r, c.g, c.b);
    return text;
}

bool Near(Rgb a, Rgb b, int tolerance) {
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

// On any failure display_ stays null, and ok() reports it.
XServer::XServer() {
    // -displayfd: the server picks a free display number itself and reports it.
    const std::string size = std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24";
    // With -displayfd 1, Xvfb writes the chosen display number to its stdout, which is captured
    // here.
    if (!server_.Start({"Xvfb", "-displayfd", "1", "-screen", "0", size, "-nolisten", "tcp"}, {}, true, true)) return;
    // A line "99" becomes the display name ":99".
    const auto number = server_.WaitForLine([](const std::string& l) { return !l.empty(); }, 10s);
    if (!number) return;
    name_ = ":" + *number;
    // The server may not accept connections yet; this tries 100 times, 20 ms apart, for about 2 s.
    for (int attempt = 0; attempt < 100 && !display_; ++attempt) {
        display_ = XOpenDisplay(name_.c_str());
        if (!display_) std::this_thread::sleep_for(20ms);
    }
}

XServer::~XServer() {
    // The client connection is closed before its server is stopped.
    if (display_) XCloseDisplay(static_cast<Display*>(display_));
    server_.Terminate();
}

std::vector<std::string> XServer::Environment() const {
    return {"DISPLAY=" + name_, "GDK_BACKEND=x11", "NO_AT_BRIDGE=1", "GSETTINGS_BACKEND=memory",
            "WAYLAND_DISPLAY=", "XDG_RUNTIME_DIR=/tmp"};
}

Rgb XServer::Pixel(int x, int y) {
    auto* d = static_cast<Display*>(display_);
    // {-1, -1, -1} marks a failed read; it never equals a real colour.
    if (!d) return {-1, -1, -1};
    XImage* image = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image) return {-1, -1, -1};
    const unsigned long p = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    // Red is taken from bits 16–23, green from 8–15 and blue from 0–7: 0xff8000 gives {255, 128,
    // 0}.
    return {int((p >> 16) & 255), int((p >> 8) & 255), int(p & 255)};
}

std::vector<Rgb> XServer::Region(int x, int y, int w, int h) {
    auto* d = static_cast<Display*>(display_);
    if (!d) return {};
    XImage* image = XGetImage(d, DefaultRootWindow(d), x, y, unsigned(w), unsigned(h), AllPlanes, ZPixmap);
    if (!image) return {};
    std::vector<Rgb> out;
    // Row-major, so the pixel at column c of row r is out[r * w + c].
    out.reserve(std::size_t(w) * std::size_t(h));
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) {
            const unsigned long p = XGetPixel(image, c, r);
            out.push_back({int((p >> 16) & 255), int((p >> 8) & 255), int(p & 255)});
        }
    XDestroyImage(image);
    return out;
}

Rgb XServer::WaitForPixel(int x, int y, const std::function<bool(Rgb)>& match, std::chrono::milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    Rgb c = Pixel(x, y);
    // The first read is tested before any sleep. The last colour is returned even when it never
    // matched.
    while (!match(c) && Clock::now() < end) {
        std::this_thread::sleep_for(15ms);
        c = Pixel(x, y);
    }
    return c;
}

int XServer::Xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    Process p;
    if (!p.Start(argv, Environment(), false, true)) return -1;
    // -1 when xdotool could not be started or did not exit within 15 s.
    return p.Wait(15s).value_or(-1);
}

std::optional<std::string> XServer::FindWindow(const std::string& namePattern, std::chrono::milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    do {
        Process p;
        // Each attempt runs a fresh xdotool search. DrainOutput after Wait ensures every id it
        // printed has been collected before Lines is read.
        if (!p.Start({"xdotool", "search", "--onlyvisible", "--name", namePattern}, Environment(), true))
            return std::nullopt;
        p.Wait(10s);
        p.DrainOutput();
        for (const std::string& line : p.Lines())
            if (!line.empty()) return line;
        std::this_thread::sleep_for(30ms);
    } while (Clock::now() < end);
    return std::nullopt;
}

bool XServer::WaitForWindowManager(std::chrono::milliseconds timeout) {
    auto* d = static_cast<Display*>(display_);
    if (!d) return false;
    const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
    for (const auto end = Clock::now() + timeout;;) {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        // Only one 32-bit item is requested; the check passes when the root carries exactly one
        // window id of type WINDOW.
        const bool found = XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, XA_WINDOW, &type, &format,
                                              &count, &after, &data) == Success &&
                           type == XA_WINDOW && count == 1;
        if (data) XFree(data);
        if (found) return true;
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
}

unsigned long XServer::WaitForFocus(unsigned long window, std::chrono::milliseconds timeout) {
    auto* d = static_cast<Display*>(display_);
    if (!d) return 0;
    for (const auto end = Clock::now() + timeout;;) {
        Window focus = 0;
        int revert = 0;
        XGetInputFocus(d, &focus, &revert);
        const Window root = DefaultRootWindow(d);
        // PointerRoot and the root itself both count as no focus and become 0.
        unsigned long got = focus == PointerRoot || focus == root ? 0 : focus;
        // Toolkits focus a child of their window (GTK's focus window): the window it belongs to counts.
        for (Window w = got; w && w != root;) {
            if (w == window) {
                got = window;
                break;
            }
            Window parent = 0, rootReturn = 0, *children = nullptr;
            unsigned int count = 0;
            // Walks up the parents until it reaches the root. If `window` is found on the way, the
            // result becomes `window`; otherwise it stays the focused child's id.
            if (!XQueryTree(d, w, &rootReturn, &parent, &children, &count)) break;
            if (children) XFree(children);
            w = parent;
        }
        // At the deadline, whatever holds focus then is returned, which may differ from `window`.
        if (got == window || Clock::now() > end) return got;
        std::this_thread::sleep_for(20ms);
    }
}

}  // namespace tessary::e2e
