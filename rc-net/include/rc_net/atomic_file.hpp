// Replacing a file so that a crash leaves either the old or the new content:
// a temporary file in the same folder, fsync, rename, fsync of the folder.
#pragma once

#include <filesystem>
#include <string_view>

#include <sys/types.h>

#include "rc_net/error.hpp"

namespace rc_net {

// mode: permission bits of the file before the process's umask.
// exact_mode: give the file exactly `mode`, not cut by the umask.
// A symbolic link at `path` is replaced, never written through.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view data,
                                       mode_t mode = 0666, bool exact_mode = false);

// Moves an already written and synced file over `path` in one rename.
Result<void> replace_file_atomic(const std::filesystem::path& from, const std::filesystem::path& path);

// A fresh temporary file beside `path` (same folder), opened for writing.
struct TempFile {
    std::filesystem::path path;
    int fd = -1;
};
Result<TempFile> create_temp_beside(const std::filesystem::path& path, mode_t mode);

}  // namespace rc_net
