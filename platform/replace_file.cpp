#include "platform/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace tessary::platform {

namespace {

// The kernel's own limit on links followed in one lookup.
constexpr int kMaxLinks = 40;

bool failWith(std::string* reason, const std::string& text) {
    if (reason) *reason = text;
    return false;
}

bool failErrno(std::string* reason, int error) { return failWith(reason, std::strerror(error)); }

std::string folderOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The path a chain of symbolic links ends at (which need not exist yet); empty on a loop or an
// unreadable link, with errno set.
std::string followLinks(std::string path) {
    for (int i = 0; i <= kMaxLinks; ++i) {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        std::vector<char> target(std::size_t(st.st_size > 0 ? st.st_size : 255) + 1);
        const ssize_t n = readlink(path.c_str(), target.data(), target.size());
        if (n < 0) return {};
        if (std::size_t(n) >= target.size()) {
            // The link changed under us; look again.
            errno = EAGAIN;
            if (i == kMaxLinks) return {};
            continue;
        }
        std::string next(target.data(), std::size_t(n));
        path = !next.empty() && next[0] == '/' ? next : folderOf(path) + "/" + next;
    }
    errno = ELOOP;
    return {};
}

// A name in `folder` that no file had; the file is created exclusively so that nothing already
// there is ever opened or overwritten.
int createBeside(const std::string& folder, const std::string& base, mode_t mode, std::string& made) {
    static std::atomic<std::uint32_t> counter{0};
    // Short enough that the name stays within the usual 255-byte limit.
    const std::string stem = folder + "/." + base.substr(0, 160) + ".";
    for (int attempt = 0; attempt < 64; ++attempt) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        const std::uint64_t mix = (std::uint64_t(getpid()) << 40) ^ (std::uint64_t(now.tv_nsec) << 8) ^
                                  std::uint64_t(now.tv_sec) ^ (std::uint64_t(counter++) << 20);
        char suffix[24];
        std::snprintf(suffix, sizeof suffix, "%012llx.tmp", static_cast<unsigned long long>(mix & 0xFFFFFFFFFFFFull));
        made = stem + suffix;
        const int fd = open(made.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

}  // namespace

bool ReplaceFile(const std::string& path, const std::function<bool(int fd)>& fill, ReadOnlyTarget readOnly,
                 std::string* reason) {
    if (path.empty()) return failWith(reason, "no file name");
    const std::string target = followLinks(path);
    if (target.empty()) return failErrno(reason, errno);

    struct stat old;
    const bool exists = stat(target.c_str(), &old) == 0;
    if (!exists && errno != ENOENT) return failErrno(reason, errno);
    if (exists && !S_ISREG(old.st_mode))
        return failWith(reason, S_ISDIR(old.st_mode) ? "is a folder" : "not a regular file");
    if (exists && readOnly == ReadOnlyTarget::Refuse && faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0)
        return failErrno(reason, errno);

    const auto slash = target.find_last_of('/');
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    if (base.empty()) return failWith(reason, "is a folder");
    // A new file gets the usual permissions (the umask applies); a replacement starts private
    // and takes the old file's bits once its content is complete.
    std::string temporary;
    const int fd = createBeside(folderOf(target), base, exists ? 0600 : 0666, temporary);
    if (fd < 0) return failErrno(reason, errno);

    bool ok = false;
    int error = 0;
    errno = 0;
    try {
        ok = fill(fd);
    } catch (...) {
        ok = false;
    }
    if (!ok) error = errno;
    if (ok && fsync(fd) != 0) ok = false, error = errno;
    if (ok && exists) {
        // Owner first: changing it clears set-user-ID bits that the mode then puts back. Only
        // a privileged process may give a file away; for others the new file stays theirs.
        // Failing is no error: what cannot be kept stays the caller's own.
        if (old.st_uid != geteuid() || old.st_gid != getegid()) {
            const bool ownerKept = fchown(fd, old.st_uid, old.st_gid) == 0;
            [[maybe_unused]] const bool groupKept = ownerKept || fchown(fd, uid_t(-1), old.st_gid) == 0;
        }
        if (fchmod(fd, old.st_mode & 07777) != 0) ok = false, error = errno;
    }
    if (close(fd) != 0 && ok) ok = false, error = errno;
    if (ok && rename(temporary.c_str(), target.c_str()) != 0) ok = false, error = errno;
    if (!ok) {
        unlink(temporary.c_str());
        return failWith(reason, error ? std::strerror(error) : "could not be written");
    }
    return true;
}

bool ReplaceFile(const std::string& path, std::span<const std::uint8_t> bytes, ReadOnlyTarget readOnly,
                 std::string* reason) {
    return ReplaceFile(
        path, [bytes](int fd) { return WriteAllBytes(fd, bytes.data(), bytes.size()); }, readOnly, reason);
}

}  // namespace tessary::platform
