/*
 * Turns file-list text and program arguments into local file paths. FileNamesFromUriList walks the
 * text line by line and keeps what g_filename_from_uri accepts; the drop handler runs it on the
 * drop's data, while the clipboard reader takes names the platform clipboard already parsed.
 * PictureFromArguments joins the arguments, strips quotes and resolves candidates against the
 * working folder, using stat to test for a regular file.
 */
#include "viewer/file_lists.h"

#include <glib.h>
#include <sys/stat.h>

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
        // Only the very first line can be the copy/cut marker; a blank or comment first line uses
        // up that chance.
        if (wasFirst && (line == "copy" || line == "cut")) continue;
        const std::string uri(line);
        // Non-file URIs and malformed lines give null and are dropped.
        if (gchar* name = g_filename_from_uri(uri.c_str(), nullptr, nullptr)) {
            names.emplace_back(name);
            g_free(name);
        }
    }
    return names;
}

namespace {

std::string withoutQuotes(std::string text) {
    std::erase(text, '"');
    return text;
}

std::string localPath(const std::string& text, const std::string& workingFolder) {
    if (text.empty()) return text;
    if (text.rfind("file:", 0) == 0) {
        if (gchar* name = g_filename_from_uri(text.c_str(), nullptr, nullptr)) {
            std::string path = name;
            g_free(name);
            return path;
        }
    }
    // With working folder "/home/x", "a.png" becomes "/home/x/a.png"; absolute paths, or an empty
    // folder, leave the text unchanged.
    return text.front() == '/' || workingFolder.empty() ? text : workingFolder + "/" + text;
}

bool namesFile(const std::string& path) {
    struct stat st {};
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string PictureFromArguments(const std::vector<std::string>& arguments, const std::string& workingFolder) {
    std::string joined;
    for (std::size_t i = 0; i < arguments.size(); ++i) joined += (i ? " " : "") + arguments[i];
    const std::string whole = localPath(withoutQuotes(joined), workingFolder);
    // Arguments "My" and "Pic.png" give "My Pic.png" when it exists; a single argument is returned
    // without any check.
    if (arguments.size() < 2 || namesFile(whole)) return whole;
    for (const std::string& argument : arguments)
        if (const std::string path = localPath(withoutQuotes(argument), workingFolder); namesFile(path)) return path;
    return whole;
}

bool GetDroppedFileNames(DropData* OLEDragDrop_DataObject) {
    if (!OLEDragDrop_DataObject || !OLEDragDrop_DataObject->hasFileList) return false;
    std::vector<std::string> names = FileNamesFromUriList(OLEDragDrop_DataObject->uriList);
    if (names.empty()) return false;
    // On any failure Files is left untouched.
    OLEDragDrop_DataObject->Files = std::move(names);
    return true;
}

int GetPastedFileNames(std::vector<std::string>& ListOfFiles) {
    platform::Clipboard* clipboard = platform::CurrentClipboard();
    // Close is called only after a successful Open.
    if (!clipboard || !clipboard->Open()) return 0;
    std::vector<std::string> names = clipboard->GetFileNames();
    clipboard->Close();
    if (names.empty()) return 0;
    ListOfFiles = std::move(names);
    return int(ListOfFiles.size());
}

}  // namespace tessary::viewer
