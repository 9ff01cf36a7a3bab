// tessary-e2e-desktop: plays the other side of the desktop for the viewer's end-to-end tests.
//   --clip-files PATH...   owns the clipboard with copied files (file manager and uri-list forms)
//   --clip-png RRGGBB W H  owns the clipboard with a W x H picture of that colour as image/png
//   --clip-text TEXT       owns the clipboard with plain text
//   --drag FILE X Y        a 120x120 window at X,Y from which FILE can be dragged as text/uri-list
//   --read-clip TARGET FILE  writes the clipboard's TARGET bytes to FILE, prints "read N" (N: the
//                          byte count, -1 when the owner gave none) and ends
// Prints "ready" once it serves, then runs until it is terminated.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<std::string> gUris;
std::string gPng;

std::string uriOf(const char* path) {
    gchar* uri = g_filename_to_uri(path, nullptr, nullptr);
    std::string s = uri ? uri : "";
    g_free(uri);
    return s;
}

void serveFiles(GtkClipboard*, GtkSelectionData* data, guint info, gpointer) {
    std::string text = info == 0 ? "copy" : "";
    for (const std::string& u : gUris) {
        if (!text.empty()) text += info == 0 ? "\n" : "\r\n";
        text += u;
    }
    if (info == 1) text += "\r\n";
    gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8,
                           reinterpret_cast<const guchar*>(text.data()), int(text.size()));
}

void servePng(GtkClipboard*, GtkSelectionData* data, guint, gpointer) {
    gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8,
                           reinterpret_cast<const guchar*>(gPng.data()), int(gPng.size()));
}

void dragData(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
    std::vector<gchar*> uris;
    for (std::string& u : gUris) uris.push_back(u.data());
    uris.push_back(nullptr);
    gtk_selection_data_set_uris(data, uris.data());
}

void ready() {
    std::printf("ready\n");
    std::fflush(stdout);
}

gboolean mapped(GtkWidget*, GdkEvent*, gpointer) {
    ready();
    return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
    if (!gtk_init_check(&argc, &argv) || argc < 3) return 2;
    const std::string mode = argv[1];
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (mode == "--clip-files") {
        for (int i = 2; i < argc; ++i) gUris.push_back(uriOf(argv[i]));
        GtkTargetEntry targets[] = {{const_cast<gchar*>("x-special/gnome-copied-files"), 0, 0},
                                    {const_cast<gchar*>("text/uri-list"), 0, 1}};
        gtk_clipboard_set_with_data(clipboard, targets, 2, serveFiles, nullptr, nullptr);
        ready();
    } else if (mode == "--clip-png" && argc >= 5) {
        const unsigned long rgb = std::strtoul(argv[2], nullptr, 16);
        GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, std::atoi(argv[3]), std::atoi(argv[4]));
        gdk_pixbuf_fill(pixbuf, guint32(rgb << 8 | 0xFF));
        gchar* bytes = nullptr;
        gsize length = 0;
        if (!gdk_pixbuf_save_to_buffer(pixbuf, &bytes, &length, "png", nullptr, nullptr)) return 2;
        gPng.assign(bytes, length);
        g_free(bytes);
        g_object_unref(pixbuf);
        GtkTargetEntry targets[] = {{const_cast<gchar*>("image/png"), 0, 0}};
        gtk_clipboard_set_with_data(clipboard, targets, 1, servePng, nullptr, nullptr);
        ready();
    } else if (mode == "--read-clip" && argc >= 4) {
        GtkSelectionData* data = gtk_clipboard_wait_for_contents(clipboard, gdk_atom_intern(argv[2], FALSE));
        gint length = -1;
        const guchar* bytes = data ? gtk_selection_data_get_data_with_length(data, &length) : nullptr;
        if (!bytes) length = -1;
        if (std::FILE* f = std::fopen(argv[3], "wb")) {
            if (length > 0) std::fwrite(bytes, 1, std::size_t(length), f);
            std::fclose(f);
        }
        if (data) gtk_selection_data_free(data);
        std::printf("read %d\n", int(length));
        return 0;
    } else if (mode == "--clip-text") {
        gtk_clipboard_set_text(clipboard, argv[2], -1);
        ready();
    } else if (mode == "--drag" && argc >= 5) {
        gUris.push_back(uriOf(argv[2]));
        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window), "drag source");
        gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
        gtk_window_move(GTK_WINDOW(window), std::atoi(argv[3]), std::atoi(argv[4]));
        gtk_window_set_default_size(GTK_WINDOW(window), 120, 120);
        GtkWidget* area = gtk_event_box_new();
        gtk_container_add(GTK_CONTAINER(window), area);
        GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
        gtk_drag_source_set(area, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
        g_signal_connect(area, "drag-data-get", G_CALLBACK(dragData), nullptr);
        g_signal_connect(window, "map-event", G_CALLBACK(mapped), nullptr);
        gtk_widget_show_all(window);
    } else {
        return 2;
    }
    gtk_main();
    return 0;
}
