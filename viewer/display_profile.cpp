/*
 * Keeps the core's window-system colour profile in step with the X11 root window's _ICC_PROFILE
 * property. On X11 displays only, the constructor asks the root window for property-change events,
 * installs a filter and reads the property once. Each later change of that property reads it again
 * and runs the callback when the core reports a change. On other displays nothing is watched.
 */
#include "viewer/display_profile.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include <vector>

#include "imaging/colour/colour_convert.h"

namespace tessary::viewer {

DisplayProfileWatch::DisplayProfileWatch(std::function<void()> changed) : changed_(std::move(changed)) {
    GdkDisplay* display = gdk_display_get_default();
    // Without X11, root_ stays null, so the destructor removes no filter and Read never runs.
    if (!display || !GDK_IS_X11_DISPLAY(display)) return;
    atom_ = XInternAtom(GDK_DISPLAY_XDISPLAY(display), "_ICC_PROFILE", False);
    root_ = gdk_get_default_root_window();
    gdk_window_set_events(root_, GdkEventMask(gdk_window_get_events(root_) | GDK_PROPERTY_CHANGE_MASK));
    gdk_window_add_filter(root_, OnEvent, this);
    Read();
}

DisplayProfileWatch::~DisplayProfileWatch() {
    if (root_) gdk_window_remove_filter(root_, OnEvent, this);
}

GdkFilterReturn DisplayProfileWatch::OnEvent(GdkXEvent* event, GdkEvent*, gpointer data) {
    auto* self = static_cast<DisplayProfileWatch*>(data);
    const auto* x = static_cast<const XEvent*>(event);
    if (x->type == PropertyNotify && x->xproperty.atom == self->atom_ && self->Read() && self->changed_)
        self->changed_();
    return GDK_FILTER_CONTINUE;
}

bool DisplayProfileWatch::Read() {
    Display* x = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<std::uint8_t> bytes;
    // The length is in 32-bit units: no more than the largest profile taken from anywhere.
    if (XGetWindowProperty(x, DefaultRootWindow(x), atom_, 0, long(colour::kMaxProfileBytes / 4), False,
                           AnyPropertyType, &type, &format, &items, &after, &data) == Success &&
        data && format == 8 && after == 0)
        bytes.assign(data, data + items);
    if (data) XFree(data);
    // A missing property, one not in 8-bit format, or one longer than the limit (after is then
    // nonzero) reaches the core as an empty profile.
    return colour::SetWindowSystemProfile(bytes);
}

}  // namespace tessary::viewer
