// Folder navigation: the path last opened, the folder it lies in, the list of that folder's
// pictures and the line counter that the next and previous steps move through it. No GTK
// here (GLib only, for the name order): the window supplies the name line and does the loading and drawing; this file owns
// the state variables and their change rules.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::viewer {

// The pictures the folder list and the open dialog's first filter take.
inline constexpr std::string_view kPictureFilePattern = "*gif;*.bmp;*.jpg;*.jpeg;*.ico;*.cur;*.wmf;*.emf;*.png;*.tga";
// What the imaging library reads besides, when it is there.
inline constexpr std::string_view kLibraryFilePattern = "*.tiff;*.tif;*.webp;*.avif;*.heic;*.heif;*.jxl;*.svg";
std::string PictureFilePattern(bool imagingLibrary);
// Sorts file names in the desktop's file-name order; names that are no valid UTF-8 sort by
// how they are displayed.
void SortFileNames(std::vector<std::string>& names);

// Line_hnd: the list read as a multi-line edit control reads it. Lines are counted from 1;
// the text after the last line break is a line of its own, so "a\n" has two lines.
std::string GetLineText(std::string_view list, int n);
int GetLineCount(std::string_view list);

// File1: the plain, non-hidden files of one folder whose names match any of the
// semicolon-separated patterns without regard to case, in the desktop's file-name order
// (numbers by value, case-insensitive, locale-aware: img2 before img10).
class FileListBox {
public:
    explicit FileListBox(std::string_view pattern = kPictureFilePattern);
    // Takes another pattern; the list follows at the next SetPath.
    void Pattern(std::string_view pattern);
    // Points the list at `folder`; false (and the previous folder kept) when it cannot be read.
    bool SetPath(const std::string& folder);
    const std::string& Path() const { return folder_; }
    int ListCount() const { return int(names_.size()); }
    // The i-th name from 0; empty past the end.
    std::string List(int i) const;

private:
    void Refresh();
    std::vector<std::string> patterns_;
    std::string folder_;
    std::vector<std::string> names_;
};

class FolderNavigation {
public:
    // `nameLine` receives every new caption of the name line ("Name : ...").
    explicit FolderNavigation(std::function<void(const std::string&)> nameLine);

    // Takes the path of a picture opened (command line, dialog, drop, pasted file): Text1, fal,
    // the folder (which rebuilds the list when it changes) and the name line; the counter then
    // stands on that picture's line, so that the steps reach its neighbours.
    void TakePath(const std::string& path);
    // A picture dropped or pasted as a file: the walk goes to its folder and stands on its
    // line; the path to reload, the name line and Text1 stay as they were.
    void StandOnPicture(const std::string& path);
    // Moves the counter one entry towards the start of the list (next) or its end (previous);
    // the path to load and draw, or nothing when the counter is at its limit. fal follows.
    std::optional<std::string> NextStep();
    std::optional<std::string> PreviousStep();
    // The paths those steps would load now, without moving anything.
    std::optional<std::string> PeekNext() const;
    std::optional<std::string> PeekPrevious() const;
    // After the open button: the entry is forgotten so that the next step always counts as a
    // change, but the name line keeps naming the picture just opened.
    void ForgetSelection() { selected_.clear(); }
    // Reads the folder's list again (a file of it has gone); the counter starts over as after
    // any rebuild.
    void Rescan() { RebuildList(); }
    // The pictures the folder list takes (PictureFilePattern), before the first path.
    void Pattern(std::string_view pattern) { file1_.Pattern(pattern); }

    const std::string& Text1() const { return text1_; }
    const std::string& fal() const { return fal_; }
    const std::string& Text2() const { return text2_; }
    const std::string& Text3() const { return text3_; }
    int txtline() const { return txtline_; }
    int oldline() const { return oldline_; }
    const std::string& selected() const { return selected_; }
    const FileListBox& File1() const { return file1_; }

private:
    void SetText2(const std::string& folder);
    void RebuildList();
    void ApplyListRule();
    void SetSelected(const std::string& entry);
    void StandOn(const std::string& name);
    // The line of that name in the list, 0 when it is not listed.
    int LineOf(const std::string& name) const;
    std::optional<std::string> Step();

    std::function<void(const std::string&)> nameLine_;
    std::string text1_;
    std::string fal_ = "Text4";
    std::string text2_;
    std::string text3_;
    int txtline_ = 0;
    int oldline_ = 0;
    std::string selected_;
    FileListBox file1_;
};

// The folder part of a path, separator included ("" when it has none), and the name after it.
std::string FolderOf(const std::string& path);
std::string NameOf(const std::string& path);

}  // namespace tessary::viewer
