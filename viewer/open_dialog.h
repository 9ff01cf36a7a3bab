// ShowOpenDialog: the "Select Image" file chooser with the picture filters, owned by the main
// window. Answers the chosen path, or an empty text when the user cancels.
#pragma once

#include <gtk/gtk.h>

#include <string>
#include <string_view>
#include <vector>

namespace tessary::viewer {

struct FileFilterEntry {
    std::string description;
    std::string patterns;  // semicolon-separated, matched without regard to case
};

// The filter entries in order; the TIFF entries only when the imaging library is there.
std::vector<FileFilterEntry> OpenDialogFilters(bool gdiplusEnabled);

std::string ShowOpenDialog(GtkWindow* owner, bool gdiplusEnabled);

}  // namespace tessary::viewer
