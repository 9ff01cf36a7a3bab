// The display's colour profile as the X11 root window's _ICC_PROFILE property holds it (what
// colour managers set for the first screen), handed to the core's colour conversion and read
// again whenever the property changes. Main thread only.
#pragma once

#include <gtk/gtk.h>

#include <functional>

namespace tessary::viewer {

class DisplayProfileWatch {
public:
    // `changed` runs on the main loop when the display's colours changed.
    explicit DisplayProfileWatch(std::function<void()> changed);
    ~DisplayProfileWatch();
    DisplayProfileWatch(const DisplayProfileWatch&) = delete;
    DisplayProfileWatch& operator=(const DisplayProfileWatch&) = delete;

private:
    static GdkFilterReturn OnEvent(GdkXEvent* event, GdkEvent*, gpointer data);
    bool Read();

    std::function<void()> changed_;
    GdkWindow* root_ = nullptr;
    unsigned long atom_ = 0;
};

}  // namespace tessary::viewer
