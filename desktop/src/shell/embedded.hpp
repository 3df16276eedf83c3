// The front-end files carried inside the executable, Brotli-compressed at
// build time, and the lookups that serve them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <rc_net/error.hpp>

namespace quorlink_desktop::shell {

struct EmbeddedFile {
    std::string_view path;  // "/index.html"
    const unsigned char* data;
    std::size_t size;
    std::size_t original_size;
};

// The build's table, in its order; files missing at build time are absent.
std::span<const EmbeddedFile> embedded_files();

rc_net::Result<std::vector<std::uint8_t>> decode(const EmbeddedFile& f);

// A file of the page by its path ("/index.html"), or none.
using FileSource = std::function<std::optional<std::vector<std::uint8_t>>(std::string_view path)>;
FileSource embedded_source();

std::string_view mime_type(std::string_view path);

}  // namespace quorlink_desktop::shell
