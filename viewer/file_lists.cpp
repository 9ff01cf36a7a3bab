#include "viewer/file_lists.h"

#include <glib.h>

#include "platform/user_interface.h"

namespace tessary::viewer {

std::vector<std::string> FileNamesFromUriList(std::string_view text) {
    std::vector<std::string> names;
    bool firstLine = true;
    while (!text.empty()) {
        const std::size_t eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
        while (!line.empty() && (line.back() == '\r' || line.back() == '\0' || line.back() == ' ')) line.remove_suffix(1);
        const bool wasFirst = firstLine;
        firstLine = false;
        if (line.empty() || line.front() == '#') continue;
        if (wasFirst && (line == "copy" || line == "cut")) continue;
        const std::string uri(line);
        if (gchar* name = g_filename_from_uri(uri.c_str(), nullptr, nullptr)) {
            names.emplace_back(name);
            g_free(name);
        }
    }
    return names;
}

bool GetDroppedFileNames(DropData* OLEDragDrop_DataObject) {
    if (!OLEDragDrop_DataObject || !OLEDragDrop_DataObject->hasFileList) return false;
    std::vector<std::string> names = FileNamesFromUriList(OLEDragDrop_DataObject->uriList);
    if (names.empty()) return false;
    OLEDragDrop_DataObject->Files = std::move(names);
    return true;
}

int GetPastedFileNames(std::vector<std::string>& ListOfFiles) {
    platform::Clipboard* clipboard = platform::CurrentClipboard();
    if (!clipboard || !clipboard->Open()) return 0;
    std::vector<std::string> names = clipboard->GetFileNames();
    clipboard->Close();
    if (names.empty()) return 0;
    ListOfFiles = std::move(names);
    return int(ListOfFiles.size());
}

}  // namespace tessary::viewer
