/*
 * Finds the home directory and tests, creates and appends to files with POSIX calls, reporting
 * failure as false, null or an empty string.
 */
#include "platform/files.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace platform {

std::string home_directory() {
    // An empty HOME counts as unset.
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') return home;

    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf() gives -1 when it has no limit to report.
    if (size <= 0) size = 16384;
    std::vector<char> buf(static_cast<std::size_t>(size));
    passwd pw{};
    passwd* result = nullptr;
    for (;;) {
        const int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result);
        // The entry did not fit: double the buffer and retry, until it has reached 1 MiB.
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0 || result == nullptr || pw.pw_dir == nullptr) return {};
        return pw.pw_dir;
    }
}

bool is_directory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool file_exists(const std::string& path) {
    struct stat st {};
    // Any stat() failure counts as absent, also a parent directory that may not be searched.
    return ::stat(path.c_str(), &st) == 0;
}

bool create_file(const std::string& path, mode_t mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return false;
    // The mode of open() applies only to a new file (and passes the umask);
    // an existing or masked file gets exactly the bits asked for. A file of
    // another owner keeps its bits; it was still emptied.
    (void)::fchmod(fd, mode);
    ::close(fd);
    return true;
}

std::unique_ptr<FileHandle> FileHandle::open_for_appending(const std::string& path) {
    // Without O_CREAT a missing file gives null, so create_file() has to come first. O_APPEND puts
    // each write at the current end.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return nullptr;
    return std::unique_ptr<FileHandle>(new FileHandle(fd));
}

FileHandle::~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
}

// Loops because write() may take only part of the data. On false, a first part may already be in
// the file.
bool FileHandle::write(std::string_view data) {
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        const ssize_t n = ::write(fd_, p, left);
        if (n < 0) {
            // Interrupted before any byte was written, so the same range is tried again.
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace platform
