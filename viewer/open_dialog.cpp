#include "viewer/open_dialog.h"

#include <fnmatch.h>

#include <memory>
#include <set>

#include "viewer/navigation.h"
#include "viewer/trace.h"

namespace tessary::viewer {

std::vector<FileFilterEntry> OpenDialogFilters(bool gdiplusEnabled) {
    std::vector<FileFilterEntry> filters;
    // With the library, ";*.tiff" and then the other formats it reads.
    filters.push_back({"Image Files", PictureFilePattern(gdiplusEnabled)});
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

// The chooser records each file it opens in the desktop's recent documents, and GTK's only
// switch against that (gtk-recent-files-enabled) empties the user's whole list when it is
// turned off. So the entry the chooser adds is taken out again once it has landed, unless
// the file was listed before. The adding is asynchronous: watch the list until it shows up.
class RecentEntryForgetter {
public:
    static void Watch(GtkRecentManager* recent, std::string uri) {
        auto* self = new RecentEntryForgetter(recent, std::move(uri));
        if (self->TryForget()) {
            delete self;
            return;
        }
        self->changed_ = g_signal_connect(recent, "changed", G_CALLBACK(OnChanged), self);
        self->timeout_ = g_timeout_add_seconds(10, OnTimeout, self);
    }

private:
    RecentEntryForgetter(GtkRecentManager* recent, std::string uri)
        : recent_(GTK_RECENT_MANAGER(g_object_ref(recent))), uri_(std::move(uri)) {}
    ~RecentEntryForgetter() {
        if (changed_) g_signal_handler_disconnect(recent_, changed_);
        if (timeout_) g_source_remove(timeout_);
        g_object_unref(recent_);
    }
    bool TryForget() {
        if (!gtk_recent_manager_has_item(recent_, uri_.c_str())) return false;
        gtk_recent_manager_remove_item(recent_, uri_.c_str(), nullptr);
        trace::emit("recent", "forgotten " + uri_);
        return true;
    }
    static void OnChanged(GtkRecentManager*, gpointer data) {
        auto* self = static_cast<RecentEntryForgetter*>(data);
        if (self->TryForget()) delete self;
    }
    static gboolean OnTimeout(gpointer data) {
        auto* self = static_cast<RecentEntryForgetter*>(data);
        self->timeout_ = 0;  // ends with this call
        delete self;
        return G_SOURCE_REMOVE;
    }

    GtkRecentManager* recent_;
    std::string uri_;
    gulong changed_ = 0;
    guint timeout_ = 0;
};

std::set<std::string> recentUris(GtkRecentManager* recent) {
    std::set<std::string> uris;
    GList* items = gtk_recent_manager_get_items(recent);
    for (GList* i = items; i; i = i->next) {
        auto* info = static_cast<GtkRecentInfo*>(i->data);
        uris.insert(gtk_recent_info_get_uri(info));
        gtk_recent_info_unref(info);
    }
    g_list_free(items);
    return uris;
}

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
    GtkRecentManager* recent = gtk_recent_manager_get_default();
    const std::set<std::string> listedBefore = recentUris(recent);
    trace::emit("dialog", "show");
    std::string path;
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
        if (gchar* name = gtk_file_chooser_get_filename(chooser)) {
            path = name;
            g_free(name);
        }
        if (gchar* uri = gtk_file_chooser_get_uri(chooser)) {
            if (!listedBefore.count(uri)) RecentEntryForgetter::Watch(recent, uri);
            g_free(uri);
        }
    }
    gtk_widget_destroy(dialog);
    trace::emit("dialog", path.empty() ? "cancel" : "accept " + path);
    return path;
}

}  // namespace tessary::viewer
