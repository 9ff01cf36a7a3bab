// File-name lists: the names of files dropped on the picture area or copied to the
// clipboard, read from the desktop's file-list data (text/uri-list, and the file manager's
// "copy\nURI..." form). Only local files become names.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tessary::viewer {

// What a drop hands over: the raw file-list data as offered, and the names read from it.
struct DropData {
    bool hasFileList = false;
    std::string uriList;
    std::vector<std::string> Files;
};

// Local file names from text/uri-list data (comments and non-file URIs skipped). A leading
// "copy" or "cut" line, as file managers put on the clipboard, is skipped too.
std::vector<std::string> FileNamesFromUriList(std::string_view text);

// True when the drop carried file-list data naming at least one local file; its Files then
// hold the full names in order.
bool GetDroppedFileNames(DropData* OLEDragDrop_DataObject);
// The picture the program's arguments name. The arguments joined by spaces, every double quote
// removed, keep their meaning whenever that names a file (or when there is only one argument);
// otherwise, as when a file manager opens several files, the first argument that names a file.
// "file://" URIs stand for their local files; relative paths are taken from `workingFolder`.
std::string PictureFromArguments(const std::vector<std::string>& arguments, const std::string& workingFolder);

// The file names on the clipboard, in ListOfFiles (replaced only when there are some); their number.
int GetPastedFileNames(std::vector<std::string>& ListOfFiles);

}  // namespace tessary::viewer
