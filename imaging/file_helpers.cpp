#include "imaging/file_helpers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/aligned_buffer.h"
#include "platform/replace_file.h"

namespace tessary {

int OpenFileHandle(const std::string& FileName, bool forReading, bool) {
    if (FileName.empty()) return -1;
    if (forReading) {
        // Non-blocking so that a named pipe cannot stall the caller; only regular files pass.
        const int fd = open(FileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) return -1;
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            close(fd);
            return -1;
        }
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        return fd;
    }
    struct stat st;
    const mode_t mode = stat(FileName.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0666;
    const int fd = open(FileName.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    return fd < 0 ? -1 : fd;
}

bool FileExists(const std::string& FileName, bool) {
    struct stat st;
    return !FileName.empty() && stat(FileName.c_str(), &st) == 0;
}

bool DeleteFileForced(const std::string& FileName, bool) {
    // Removing a name needs write permission on its folder only, so a read-only file goes without
    // any change of mode; a symbolic link is removed itself, never its target; a folder stays.
    struct stat st;
    if (FileName.empty() || lstat(FileName.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
    return unlink(FileName.c_str()) == 0;
}

std::int64_t FileSizeOf(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 ? std::int64_t(st.st_size) : -1;
}

bool ReadWholeFile(int fd, std::size_t count, std::vector<std::uint8_t>& bytes) {
    bytes.clear();
    bytes.shrink_to_fit();
    // A block this big comes fresh from the kernel; the hint must reach it before the
    // zero-filling resize touches its pages.
    bytes.reserve(count);
    platform::AdviseHugePages(bytes.data(), count);
    bytes.resize(count);
    bytes.resize(ReadFileAt(fd, bytes.data(), count, 0));
    return bytes.size() == count;
}

bool WriteAll(int fd, const std::uint8_t* data, std::size_t count) {
    return platform::WriteAllBytes(fd, data, count);
}

platform::Picture PictureFromHandle(gdi::HGDIOBJ handle, int pictureType) {
    return platform::OleCreatePictureIndirect(handle, pictureType);
}

}  // namespace tessary
