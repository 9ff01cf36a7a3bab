// tessary: the picture viewer. `tessary [picture]` shows the picture (arguments joined by
// spaces, double quotes removed; see PictureFromArguments for several files and URIs) in the
// skinned main window and steps through its folder.
// Without a display it says so in one line and exits with status 3.
#include <gtk/gtk.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/decode_helper.h"
#include "platform/gdiplus.h"
#include "platform/user_interface.h"
#include "viewer/frm_main.h"
#include "viewer/gtk_platform.h"

namespace {
constexpr int kExitNoDisplay = 3;
}

int main(int argc, char** argv) {
    // Before GTK and any thread: decoding helpers are forked from this single-threaded process.
    if (tessary::platform::StartDecodeSpawner()) tessary::platform::ReadyImagingLibraryHelper();
    // The command line is taken before GTK sees it, so that a picture named like a GTK option
    // is still a picture.
    std::vector<std::string> arguments(argv + 1, argv + argc);
    // GTK takes the start-up notification id out of the environment as it starts.
    const std::uint32_t startupTime = tessary::viewer::StartupTimeOf(std::getenv("DESKTOP_STARTUP_ID"));
    // Everything is drawn in software through cairo: OpenGL would only load a driver (with a
    // software one, a compiler of some 40 MB) that nothing uses. A user's own setting wins.
    g_setenv("GDK_GL", "disable", FALSE);
    int gtkArgc = 1;
    char** gtkArgv = argv;
    if (!gtk_init_check(&gtkArgc, &gtkArgv)) {
        std::fprintf(stderr, "tessary: cannot open a display (is DISPLAY or WAYLAND_DISPLAY set?); "
                             "tessary-tool info FILE shows a picture's details without one\n");
        return kExitNoDisplay;
    }
    tessary::viewer::GtkUserInterface ui;
    tessary::viewer::GtkClipboardAccess clipboard;
    tessary::platform::SetUserInterface(&ui);
    tessary::platform::SetClipboard(&clipboard);
    {
        tessary::viewer::Frmmain form(std::move(arguments));
        ui.SetOwner(form.window());
        form.StartupTime(startupTime);
        form.Form_Load();
        gtk_main();
        ui.SetOwner(nullptr);
    }
    tessary::platform::SetClipboard(nullptr);
    tessary::platform::SetUserInterface(nullptr);
    return 0;
}
