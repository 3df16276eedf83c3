// Replacing a file so that a crash leaves either the old or the new content:
// a temporary file in the same folder, fsync, rename, fsync of the folder.
#pragma once

#include <filesystem>
#include <string_view>

#include <sys/types.h>

#include <rc_net/error.hpp>

namespace quorlink_desktop {

// mode: permission bits of the file before the process's umask.
// exact_mode: give the file exactly `mode`, not cut by the umask.
rc_net::Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view data,
                                       mode_t mode = 0666, bool exact_mode = false);

// Moves an already written and synced file over `path` in one rename.
rc_net::Result<void> replace_file_atomic(const std::filesystem::path& from, const std::filesystem::path& path);

// A fresh temporary file beside `path` (same folder), opened for writing.
struct TempFile {
    std::filesystem::path path;
    int fd = -1;
};
rc_net::Result<TempFile> create_temp_beside(const std::filesystem::path& path, mode_t mode);

}  // namespace quorlink_desktop
