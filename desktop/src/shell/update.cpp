#include "shell/update.hpp"

#include <chrono>
#include <cstdint>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <rc_net/atomic_file.hpp>
#include <rc_net/http_client.hpp>
#include "shell/minisign.hpp"

namespace quorlink_desktop::shell::update {

namespace fs = std::filesystem;
using rc_net::fail;

namespace {

constexpr long connect_timeout_s = 15;
constexpr long manifest_timeout_s = 30;
// A package download may take long; it is stopped when it stalls instead.
constexpr long stall_window_s = 30;
constexpr size_t manifest_max_bytes = 1 << 20;
constexpr size_t package_max_bytes = size_t{512} << 20;

// One HTTPS GET; HTTPS only, also across redirects; trust from the system or SSL_CERT_FILE.
rc_net::Result<std::vector<std::uint8_t>> get(const std::string& url, size_t limit, bool is_package,
                                              const Progress* progress) {
    if (!url.starts_with("https://")) return fail("update URL is not HTTPS: {}", url);
    rc_net::http::Request req;
    req.method = "GET";
    req.url = url;
    req.https_only = true;
    req.max_redirects = 5;
    req.connect_timeout = std::chrono::seconds(connect_timeout_s);
    if (is_package) {
        req.timeout = std::chrono::milliseconds(0);
        req.stall_window = std::chrono::seconds(stall_window_s);
    } else {
        req.timeout = std::chrono::seconds(manifest_timeout_s);
    }
    req.max_body_bytes = limit;
    req.user_agent = "Quorlink-updater";
    std::vector<std::uint8_t> body;
    // "Started" needs the length, which is known once headers are in; the
    // first body chunk tells us that moment.
    bool started = false;
    req.on_chunk = [&](std::string_view chunk, std::int64_t content_length) {
        body.insert(body.end(), chunk.begin(), chunk.end());
        if (!progress || !*progress) return;
        if (!started) {
            started = true;
            nlohmann::ordered_json d;
            d["contentLength"] =
                content_length >= 0 ? nlohmann::ordered_json(content_length) : nlohmann::ordered_json(nullptr);
            (*progress)("Started", d);
        }
        (*progress)("Progress", {{"chunkLength", chunk.size()}});
    };
    auto answer = rc_net::http::perform(req);
    if (!answer) {
        if (answer.error().too_large) return fail("update download is larger than {} bytes", limit);
        return fail("cannot reach the update server: {}", answer.error().reason);
    }
    if (answer->status < 200 || answer->status >= 300) return fail("update server answered HTTP {}", answer->status);
    return body;
}

std::optional<std::vector<long>> parse_version(std::string_view v) {
    if (v.starts_with('v')) v.remove_prefix(1);
    // Build metadata and pre-release suffixes do not take part.
    v = v.substr(0, v.find_first_of("-+"));
    std::vector<long> parts;
    while (true) {
        auto dot = v.find('.');
        auto part = v.substr(0, dot);
        if (part.empty() || part.size() > 9 || part.find_first_not_of("0123456789") != std::string_view::npos)
            return std::nullopt;
        parts.push_back(std::stol(std::string(part)));
        if (dot == std::string_view::npos) break;
        v.remove_prefix(dot + 1);
    }
    return parts;
}

}  // namespace

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
    auto pa = parse_version(a), pb = parse_version(b);
    if (!pa || !pb) return std::nullopt;
    size_t n = std::max(pa->size(), pb->size());
    for (size_t i = 0; i < n; ++i) {
        long x = i < pa->size() ? (*pa)[i] : 0, y = i < pb->size() ? (*pb)[i] : 0;
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

rc_net::Result<std::optional<Offer>> check(const Settings& s) {
    if (s.endpoint.empty()) return fail("updates are not configured in this build (no update endpoint)");
    if (s.pubkey.empty()) return fail("updates are not configured in this build (no update public key)");
    auto body = get(s.endpoint, manifest_max_bytes, false, nullptr);
    if (!body) return std::unexpected(body.error());
    auto j = nlohmann::json::parse(body->begin(), body->end(), nullptr, false);
    if (j.is_discarded() || !j.is_object()) return fail("update manifest is not valid JSON");
    auto text = [&](const nlohmann::json& o, const char* key) -> std::string {
        auto it = o.find(key);
        return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    Offer offer;
    offer.version = text(j, "version");
    offer.notes = text(j, "notes");
    offer.pub_date = text(j, "pub_date");
    auto cmp = compare_versions(offer.version, s.current_version);
    if (!cmp) return fail("update manifest has an invalid version \"{}\"", offer.version);
    if (*cmp <= 0) return std::optional<Offer>();
    auto platforms = j.find("platforms");
    if (platforms == j.end() || !platforms->is_object() || !platforms->contains(platform_key) ||
        !(*platforms)[std::string(platform_key)].is_object())
        return fail("update manifest offers nothing for {}", platform_key);
    const auto& entry = (*platforms)[std::string(platform_key)];
    offer.url = text(entry, "url");
    offer.signature = text(entry, "signature");
    if (offer.url.empty() || offer.signature.empty())
        return fail("update manifest entry for {} lacks url or signature", platform_key);
    return std::optional<Offer>(std::move(offer));
}

rc_net::Result<std::vector<std::uint8_t>> download(const Settings& s, const Offer& offer, const Progress& progress) {
    auto key = minisign::parse_public_key(s.pubkey);
    if (!key) return fail("update public key: {}", key.error().message);
    auto body = get(offer.url, package_max_bytes, true, &progress);
    if (!body) return std::unexpected(body.error());
    auto comment = minisign::verify(*key, offer.signature, *body);
    if (!comment) return fail("update refused: {}", comment.error().message);
    // A genuine signature of another release must not pass as this one (no rollback).
    if (*comment != signed_comment_for(offer.version))
        return fail("update refused: the package is signed as \"{}\", not as version {} for {}; nothing was installed",
                    *comment, offer.version, platform_key);
    if (progress) progress("Finished", nlohmann::ordered_json::object());
    return body;
}

std::string signed_comment_for(std::string_view version) { return fmt::format("quorlink {} {}", version, platform_key); }

std::optional<std::string> package_managed(const fs::path& exe) {
    // install() writes a file beside the executable and renames it over it.
    auto dir = exe.parent_path().empty() ? fs::path(".") : exe.parent_path();
    if (::access(exe.c_str(), W_OK) == 0 && ::access(dir.c_str(), W_OK | X_OK) == 0) return std::nullopt;
    return fmt::format("updates come from the package manager: {} is not writable by this user", exe.string());
}

rc_net::Result<void> install(const std::vector<std::uint8_t>& package, const fs::path& target) {
    mode_t mode = 0755;
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;
    auto view = std::string_view(reinterpret_cast<const char*>(package.data()), package.size());
    // The new file gets the old one's mode before the rename, whatever the umask.
    return rc_net::write_file_atomic(target, view, mode, /*exact_mode=*/true);
}

}  // namespace quorlink_desktop::shell::update
