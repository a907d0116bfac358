// Home directory and the few file operations the player needs.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "platform/export.h"

namespace platform {

// $HOME when it is set and not empty, else the home directory of the user's
// passwd entry; empty when neither is known.
PLATFORM_API std::string home_directory();

// The path exists and is a directory (symbolic links followed).
PLATFORM_API bool is_directory(const std::string& path);
PLATFORM_API bool file_exists(const std::string& path);

// Creates the file, or empties it when it exists, and gives it the permission
// bits `mode`. Fails when the folder does not exist.
PLATFORM_API bool create_file(const std::string& path, mode_t mode = 0644);

// A file opened for appending (O_WRONLY | O_APPEND). Every write() is one
// system call, so whole lines from several threads never interleave.
class PLATFORM_API FileHandle {
public:
    // Null when the file cannot be opened. The file is not created.
    static std::unique_ptr<FileHandle> open_for_appending(const std::string& path);

    ~FileHandle();
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;

    // Writes `data` with one write() (continuing only after a short write).
    bool write(std::string_view data);
    int fd() const { return fd_; }

private:
    explicit FileHandle(int fd) : fd_(fd) {}
    int fd_;
};

}  // namespace platform
