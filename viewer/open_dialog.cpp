#include "viewer/open_dialog.h"

#include <fnmatch.h>

#include <memory>

#include "viewer/navigation.h"
#include "viewer/trace.h"

namespace tessary::viewer {

std::vector<FileFilterEntry> OpenDialogFilters(bool gdiplusEnabled) {
    std::vector<FileFilterEntry> filters;
    filters.push_back({"Image Files", std::string(kPictureFilePattern) + (gdiplusEnabled ? ";*.tiff" : "")});
    filters.push_back({"Bitmaps", "*.bmp"});
    filters.push_back({"GIFs", "*.gif"});
    filters.push_back({"Icons/Cursors", "*.ico;*.cur"});
    filters.push_back({"JPGs", "*.jpg;*.jpeg"});
    filters.push_back({"Meta Files", "*.wmf;*.emf"});
    filters.push_back({"PNGs", "*.png"});
    filters.push_back({"TGAs (Targa)", "*.tga"});
    if (gdiplusEnabled) filters.push_back({"TIFFs", "*.tiff"});
    filters.push_back({"All Files", "*.*"});
    return filters;
}

namespace {

// GTK's own patterns are case-sensitive on this platform; pictures named X.PNG must show.
gboolean matchesPatterns(const GtkFileFilterInfo* info, gpointer data) {
    const auto* patterns = static_cast<const std::vector<std::string>*>(data);
    const char* name = info->display_name;
    if (!name) return FALSE;
    for (const std::string& p : *patterns) {
        // "*.*" stands for every file, dotted or not, as it does in the dialog it comes from.
        if (p == "*.*" || fnmatch(p.c_str(), name, FNM_CASEFOLD) == 0) return TRUE;
    }
    return FALSE;
}

void deletePatterns(gpointer data) { delete static_cast<std::vector<std::string>*>(data); }

}  // namespace

std::string ShowOpenDialog(GtkWindow* owner, bool gdiplusEnabled) {
    GtkWidget* dialog = gtk_file_chooser_dialog_new("Select Image", owner, GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
                                                    GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    gtk_file_chooser_set_select_multiple(chooser, FALSE);
    gtk_window_set_resizable(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    bool first = true;
    for (const FileFilterEntry& entry : OpenDialogFilters(gdiplusEnabled)) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, entry.description.c_str());
        auto* patterns = new std::vector<std::string>;
        std::string_view rest = entry.patterns;
        while (!rest.empty()) {
            const auto semi = rest.find(';');
            if (semi != 0) patterns->emplace_back(rest.substr(0, semi));
            if (semi == std::string_view::npos) break;
            rest.remove_prefix(semi + 1);
        }
        gtk_file_filter_add_custom(filter, GTK_FILE_FILTER_DISPLAY_NAME, matchesPatterns, patterns, deletePatterns);
        gtk_file_chooser_add_filter(chooser, filter);
        if (first) gtk_file_chooser_set_filter(chooser, filter);
        first = false;
    }
    trace::emit("dialog", "show");
    std::string path;
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
        if (gchar* name = gtk_file_chooser_get_filename(chooser)) {
            path = name;
            g_free(name);
        }
    }
    gtk_widget_destroy(dialog);
    trace::emit("dialog", path.empty() ? "cancel" : "accept " + path);
    return path;
}

}  // namespace tessary::viewer
