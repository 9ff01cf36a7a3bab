// What the viewer's end-to-end tests stand on: child processes with their output read line
// by line, a private Xvfb server started on a free display, screenshots read with XGetImage,
// and xdotool to move the pointer and type.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tessary::e2e {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A child process; its stdout is collected line by line when asked for. `quiet` sends its
// stderr to /dev/null (for programs whose chatter says nothing about the test).
class Process {
public:
    Process() = default;
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    bool Start(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv, bool captureOutput,
               bool quiet = false, const std::string& workingFolder = {});
    pid_t pid() const { return pid_; }
    bool Running();
    // The exit status (or 128 + signal), nothing when it did not end in time.
    std::optional<int> Wait(std::chrono::milliseconds timeout);
    void Terminate();
    // Waits for the end of the output (after the process ended).
    void DrainOutput();

    // Lines so far.
    std::vector<std::string> Lines();
    std::size_t LineCount();
    // The first line from index `from` on that satisfies `match`, waiting up to `timeout`.
    std::optional<std::string> WaitForLine(const std::function<bool(const std::string&)>& match,
                                           std::chrono::milliseconds timeout, std::size_t from = 0,
                                           std::size_t* index = nullptr);
    std::optional<std::string> WaitForPrefix(const std::string& prefix, std::chrono::milliseconds timeout,
                                             std::size_t from = 0, std::size_t* index = nullptr);

private:
    void Reader(int fd);
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

struct Rgb {
    int r = 0, g = 0, b = 0;
    bool operator==(const Rgb&) const = default;
};
std::string ToString(Rgb c);
// Within `tolerance` on every channel.
bool Near(Rgb a, Rgb b, int tolerance = 6);

// A private X server for the test program's life.
class XServer {
public:
    static constexpr int kWidth = 1280, kHeight = 1024;
    XServer();
    ~XServer();
    bool ok() const { return display_ != nullptr; }
    const std::string& name() const { return name_; }
    // The environment a program on this server needs.
    std::vector<std::string> Environment() const;
    Rgb Pixel(int x, int y);
    // A rectangle of the screen, rows top-down; empty when it cannot be read.
    std::vector<Rgb> Region(int x, int y, int w, int h);
    // Polls the screen until `match` holds at (x, y) or the time is up; the last colour read.
    Rgb WaitForPixel(int x, int y, const std::function<bool(Rgb)>& match, std::chrono::milliseconds timeout = 3s);
    // Runs xdotool with the arguments; its exit status.
    int Xdotool(const std::vector<std::string>& args);
    // The first visible window whose name matches the pattern, polled until `timeout`.
    std::optional<std::string> FindWindow(const std::string& namePattern, std::chrono::milliseconds timeout = 5s);
    // Whether a window manager announces itself on the root window (_NET_SUPPORTING_WM_CHECK),
    // polled until `timeout`.
    bool WaitForWindowManager(std::chrono::milliseconds timeout = 5s);
    // The window that has the keyboard focus (0: none or the root), polled until it is `window`
    // (or a child of it) or the time is up.
    unsigned long WaitForFocus(unsigned long window, std::chrono::milliseconds timeout = 3s);

private:
    Process server_;
    std::string name_;
    void* display_ = nullptr;  // Display*, kept out of the header
};

}  // namespace tessary::e2e
