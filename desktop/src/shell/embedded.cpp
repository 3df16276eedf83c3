#include "shell/embedded.hpp"

#include <brotli/decode.h>

namespace quorlink_desktop::shell {

rc_net::Result<std::vector<std::uint8_t>> decode(const EmbeddedFile& f) {
    std::vector<std::uint8_t> out(f.original_size);
    size_t out_size = out.size();
    if (BrotliDecoderDecompress(f.size, f.data, &out_size, out.data()) != BROTLI_DECODER_RESULT_SUCCESS ||
        out_size != f.original_size)
        return rc_net::fail("embedded file {} does not decode", f.path);
    return out;
}

FileSource embedded_source() {
    return [](std::string_view path) -> std::optional<std::vector<std::uint8_t>> {
        for (const auto& f : embedded_files()) {
            if (f.path != path) continue;
            auto bytes = decode(f);
            if (!bytes) return std::nullopt;
            return std::move(*bytes);
        }
        return std::nullopt;
    };
}

std::string_view mime_type(std::string_view path) {
    struct Kind {
        std::string_view ext, mime;
    };
    static constexpr Kind kinds[] = {
        {".html", "text/html"},   {".js", "text/javascript"}, {".css", "text/css"},
        {".png", "image/png"},    {".svg", "image/svg+xml"},  {".json", "application/json"},
        {".ico", "image/x-icon"}, {".jpg", "image/jpeg"},     {".woff2", "font/woff2"},
    };
    for (const auto& k : kinds)
        if (path.ends_with(k.ext)) return k.mime;
    return "application/octet-stream";
}

}  // namespace quorlink_desktop::shell
