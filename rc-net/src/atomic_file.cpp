#include "rc_net/atomic_file.hpp"

#include <cerrno>
#include <cstring>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace rc_net {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int err) { return std::strerror(err); }

void fsync_folder(const fs::path& folder) {
    int dfd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

}  // namespace

Result<TempFile> create_temp_beside(const fs::path& path, mode_t mode) {
    std::random_device rd;
    for (int attempt = 0; attempt < 16; ++attempt) {
        fs::path tmp = path;
        tmp += fmt::format(".tmp-{:08x}", rd());
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) return TempFile{tmp, fd};
        if (errno != EEXIST) return fail("cannot write {}: {}", path.string(), errno_text(errno));
    }
    return fail("cannot write {}: no free temporary name", path.string());
}

Result<void> replace_file_atomic(const fs::path& from, const fs::path& path) {
    if (::rename(from.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(from.c_str());
        return fail("cannot replace {}: {}", path.string(), errno_text(err));
    }
    fsync_folder(path.parent_path());
    return {};
}

Result<void> write_file_atomic(const fs::path& path, std::string_view data, mode_t mode, bool exact_mode) {
    auto tmp = create_temp_beside(path, mode);
    if (!tmp) return std::unexpected(tmp.error());
    if (exact_mode) ::fchmod(tmp->fd, mode);
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(tmp->fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(tmp->fd);
            ::unlink(tmp->path.c_str());
            return fail("cannot write {}: {}", path.string(), errno_text(err));
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    int err = ::fsync(tmp->fd) == 0 ? 0 : errno;
    if (::close(tmp->fd) != 0 && err == 0) err = errno;
    if (err != 0) {
        ::unlink(tmp->path.c_str());
        return fail("cannot write {}: {}", path.string(), errno_text(err));
    }
    return replace_file_atomic(tmp->path, path);
}

}  // namespace rc_net
