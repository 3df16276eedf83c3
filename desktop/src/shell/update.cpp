#include "shell/update.hpp"

#include <cstdlib>
#include <mutex>

#include <sys/stat.h>
#include <unistd.h>

#include <curl/curl.h>
#include <fmt/format.h>

#include <rc_net/atomic_file.hpp>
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

struct Transfer {
    std::vector<std::uint8_t> body;
    size_t limit;
    const Progress* progress = nullptr;
    bool too_large = false;
};

size_t on_data(char* ptr, size_t size, size_t nmemb, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * nmemb;
    if (t->body.size() + n > t->limit) {
        t->too_large = true;
        return 0;
    }
    t->body.insert(t->body.end(), ptr, ptr + n);
    if (t->progress && *t->progress) (*t->progress)("Progress", {{"chunkLength", n}});
    return n;
}

size_t on_header(char*, size_t size, size_t nmemb, void*) { return size * nmemb; }

// One HTTPS GET; HTTPS only, also across redirects; trust from the system or SSL_CERT_FILE.
rc_net::Result<std::vector<std::uint8_t>> get(const std::string& url, size_t limit, bool is_package,
                                              const Progress* progress) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (!url.starts_with("https://")) return fail("update URL is not HTTPS: {}", url);
    CURL* c = curl_easy_init();
    if (!c) return fail("cannot start the HTTP client");
    Transfer t{{}, limit, nullptr};
    char errbuf[CURL_ERROR_SIZE] = "";
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, connect_timeout_s);
    if (is_package) {
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, stall_window_s);
    } else {
        curl_easy_setopt(c, CURLOPT_TIMEOUT, manifest_timeout_s);
    }
    curl_easy_setopt(c, CURLOPT_USERAGENT, "Quorlink-updater");
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    // libcurl ignores SSL_CERT_FILE; the one trust setting of the program is passed on here.
    if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) curl_easy_setopt(c, CURLOPT_CAINFO, ca);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);

    // "Started" needs the length, which is known once headers are in; the
    // first body chunk (or the end) tells us that moment.
    struct StartState {
        CURL* c;
        const Progress* progress;
        bool started = false;
    } start{c, progress};
    Progress wrapped;
    if (progress && *progress) {
        wrapped = [&start](std::string_view ev, const nlohmann::ordered_json& data) {
            if (!start.started) {
                start.started = true;
                curl_off_t len = -1;
                curl_easy_getinfo(start.c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
                nlohmann::ordered_json d;
                d["contentLength"] = len >= 0 ? nlohmann::ordered_json(len) : nlohmann::ordered_json(nullptr);
                (*start.progress)("Started", d);
            }
            (*start.progress)(ev, data);
        };
        t.progress = &wrapped;
    }

    CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(c);
    if (t.too_large) return fail("update download is larger than {} bytes", limit);
    if (rc != CURLE_OK) return fail("cannot reach the update server: {}", *errbuf ? errbuf : curl_easy_strerror(rc));
    if (status < 200 || status >= 300) return fail("update server answered HTTP {}", status);
    return std::move(t.body);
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
