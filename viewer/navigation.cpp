#include "viewer/navigation.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>

#include <algorithm>
#include <memory>

namespace tessary::viewer {

std::string GetLineText(std::string_view list, int n) {
    if (n < 1) return {};
    std::size_t start = 0;
    for (int line = 1; line < n; ++line) {
        const std::size_t eol = list.find('\n', start);
        if (eol == std::string_view::npos) return {};
        start = eol + 1;
    }
    const std::size_t eol = list.find('\n', start);
    return std::string(list.substr(start, eol == std::string_view::npos ? std::string_view::npos : eol - start));
}

int GetLineCount(std::string_view list) { return int(std::count(list.begin(), list.end(), '\n')) + 1; }

std::string PictureFilePattern(bool imagingLibrary) {
    std::string pattern(kPictureFilePattern);
    if (imagingLibrary) pattern += ";" + std::string(kLibraryFilePattern);
    return pattern;
}

void FileListBox::Pattern(std::string_view pattern) {
    patterns_.clear();
    while (!pattern.empty()) {
        const std::size_t semi = pattern.find(';');
        const std::string_view p = pattern.substr(0, semi);
        if (!p.empty()) patterns_.emplace_back(p);
        if (semi == std::string_view::npos) break;
        pattern.remove_prefix(semi + 1);
    }
}

FileListBox::FileListBox(std::string_view pattern) {
    Pattern(pattern);
    // Like the platform's list box, it starts on the program's working folder.
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd)) folder_ = cwd;
    Refresh();
}

bool FileListBox::SetPath(const std::string& folder) {
    if (folder.empty()) return false;
    struct stat st;
    if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || access(folder.c_str(), R_OK | X_OK) != 0)
        return false;
    folder_ = folder;
    Refresh();
    return true;
}

std::string FileListBox::List(int i) const { return i >= 0 && i < ListCount() ? names_[std::size_t(i)] : std::string(); }

void FileListBox::Refresh() {
    names_.clear();
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder_.c_str()), closedir);
    if (!dir) return;
    const int dirFd = dirfd(dir.get());
    while (const dirent* e = readdir(dir.get())) {
        const std::string name = e->d_name;
        if (name.empty() || name[0] == '.') continue;  // hidden files, "." and ".."
        struct stat st;
        // Links count as what they point at; folders, devices and pipes are not listed.
        if (fstatat(dirFd, name.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
        const bool matches = std::any_of(patterns_.begin(), patterns_.end(), [&](const std::string& p) {
            return fnmatch(p.c_str(), name.c_str(), FNM_CASEFOLD) == 0;
        });
        if (matches) names_.push_back(name);
    }
    SortFileNames(names_);
}

void SortFileNames(std::vector<std::string>& names) {
    struct Keyed {
        std::string key, name;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(names.size());
    for (std::string& name : names) {
        // The collation key wants UTF-8: other bytes are keyed by their display form.
        gchar* shown = g_utf8_validate(name.data(), gssize(name.size()), nullptr) ? nullptr
                                                                                  : g_filename_display_name(name.c_str());
        // Folded first: in the C locale the collation alone would put "Zoo" before "apple".
        gchar* folded = g_utf8_casefold(shown ? shown : name.c_str(), -1);
        gchar* key = g_utf8_collate_key_for_filename(folded, -1);
        g_free(folded);
        keyed.push_back({key ? key : "", std::move(name)});
        g_free(key);
        g_free(shown);
    }
    // Names the collation finds equal (a.JPG, a.jpg) keep a fixed order.
    std::sort(keyed.begin(), keyed.end(),
              [](const Keyed& a, const Keyed& b) { return a.key != b.key ? a.key < b.key : a.name < b.name; });
    names.clear();
    for (Keyed& k : keyed) names.push_back(std::move(k.name));
}

std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string NameOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

FolderNavigation::FolderNavigation(std::function<void(const std::string&)> nameLine)
    : nameLine_(std::move(nameLine)) {}

void FolderNavigation::TakePath(const std::string& path) {
    text1_ = path;
    fal_ = text1_;
    SetText2(FolderOf(text1_));
    StandOn(NameOf(text1_));
    nameLine_("Name : " + NameOf(text1_));
}

void FolderNavigation::StandOnPicture(const std::string& path) {
    SetText2(FolderOf(path));
    StandOn(NameOf(path));
}

void FolderNavigation::StandOn(const std::string& name) {
    // The user's place in the folder is the picture they opened: the steps go to its
    // neighbours. A name the list lacks may be a file made since the list was built.
    int line = LineOf(name);
    if (line == 0 && !name.empty()) {
        RebuildList();
        line = LineOf(name);
    }
    // Not a picture the list takes: the walk starts from the empty entry, as after a rebuild.
    txtline_ = line ? line : oldline_;
}

int FolderNavigation::LineOf(const std::string& name) const {
    if (name.empty()) return 0;
    const std::string_view list = text3_;
    std::size_t start = 0;
    for (int k = 1; start < list.size(); ++k) {
        const std::size_t eol = std::min(list.find('\n', start), list.size());
        if (list.substr(start, eol - start) == name) return k;
        start = eol + 1;
    }
    return 0;
}

void FolderNavigation::SetText2(const std::string& folder) {
    if (folder == text2_) return;
    text2_ = folder;
    RebuildList();
}

void FolderNavigation::RebuildList() {
    // A folder that cannot be listed leaves File1 on the folder it listed before.
    file1_.SetPath(text2_);
    std::string list;
    const int c = file1_.ListCount();
    for (int i = 0; i <= c; ++i) list += file1_.List(i) + "\n";
    text3_ = std::move(list);
    ApplyListRule();
}

void FolderNavigation::ApplyListRule() {
    // The counter walks every line and stops on the last entry, the empty one after the
    // names; only that end state can be seen, so it is set directly.
    const int last = GetLineCount(text3_) - 1;
    if (last >= 1) {
        txtline_ = last;
        SetSelected(GetLineText(text3_, txtline_));
    }
    oldline_ = txtline_;
}

void FolderNavigation::SetSelected(const std::string& entry) {
    if (entry == selected_) return;
    selected_ = entry;
    nameLine_("Name : " + selected_);
}

std::optional<std::string> FolderNavigation::Step() {
    SetSelected(GetLineText(text3_, txtline_));
    fal_ = text2_ + selected_;
    return fal_;
}

std::optional<std::string> FolderNavigation::NextStep() {
    if (txtline_ <= 1) return std::nullopt;
    --txtline_;
    return Step();
}

std::optional<std::string> FolderNavigation::PeekNext() const {
    if (txtline_ <= 1) return std::nullopt;
    return text2_ + GetLineText(text3_, txtline_ - 1);
}

std::optional<std::string> FolderNavigation::PeekPrevious() const {
    if (txtline_ >= oldline_ - 1) return std::nullopt;
    return text2_ + GetLineText(text3_, txtline_ + 1);
}

std::optional<std::string> FolderNavigation::PreviousStep() {
    if (txtline_ >= oldline_ - 1) return std::nullopt;
    ++txtline_;
    return Step();
}

}  // namespace tessary::viewer
