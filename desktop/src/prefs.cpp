#include "prefs.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <rc_net/atomic_file.hpp>

namespace quorlink_desktop::prefs {

namespace fs = std::filesystem;
using json = nlohmann::json;

std::optional<fs::path> config_dir() {
    const char* home = std::getenv("HOME");
    if (!home) return std::nullopt;
    return fs::path(home) / ".quorlink";
}

namespace {

// A folder left open to others by an older version, or made by hand, is
// narrowed: the device token lives in it. Only a real folder of ours is
// changed; one reached through a link is left as it is.
void narrow_if_ours(const fs::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st{};
    if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) (void)::fchmod(fd, 0700);
    ::close(fd);
}

}  // namespace

rc_net::Result<void> make_config_dir(const fs::path& dir) {
    std::error_code ec;
    if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
    if (!ec && ::mkdir(dir.c_str(), 0700) != 0) {
        if (errno == EEXIST) narrow_if_ours(dir);
        else ec = std::error_code(errno, std::generic_category());
    }
    if (!ec && !fs::is_directory(dir, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) return rc_net::fail("cannot create {}: {}", dir.string(), ec.message());
    return {};
}

std::optional<fs::path> path() {
    auto dir = config_dir();
    if (!dir) return std::nullopt;
    return *dir / "prefs.json";
}

Prefs parse(std::string_view text) {
    // nlohmann keeps the last of two equal keys silently; the file format
    // refuses them, so track the keys of every open object.
    std::vector<std::set<std::string>> open_objects;
    bool duplicate = false;
    json::parser_callback_t cb = [&](int, json::parse_event_t ev, json& parsed) {
        switch (ev) {
            case json::parse_event_t::object_start: open_objects.emplace_back(); break;
            case json::parse_event_t::object_end:
                if (!open_objects.empty()) open_objects.pop_back();
                break;
            case json::parse_event_t::key:
                if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second)
                    duplicate = true;
                break;
            default: break;
        }
        return true;
    };
    json doc = json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/false);
    if (doc.is_discarded() || duplicate || !doc.is_object()) return {};

    Prefs p;
    if (auto it = doc.find("auto_available"); it != doc.end()) {
        if (!it->is_boolean()) return {};
        p.auto_available = it->get<bool>();
    }
    if (auto it = doc.find("autostart"); it != doc.end()) {
        if (!it->is_boolean()) return {};
        p.autostart = it->get<bool>();
    }
    if (auto it = doc.find("device_nickname"); it != doc.end()) {
        if (!it->is_string()) return {};
        p.device_nickname = it->get<std::string>();
    }
    return p;
}

Prefs load() {
    auto p = path();
    if (!p) return {};
    std::ifstream in(*p, std::ios::binary);
    if (!in) return {};
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return {};
    return parse(text);
}

nlohmann::ordered_json to_json(const Prefs& p) {
    nlohmann::ordered_json j;
    j["auto_available"] = p.auto_available;
    j["autostart"] = p.autostart;
    j["device_nickname"] = p.device_nickname;
    return j;
}

std::string serialize(const Prefs& p) {
    return to_json(p).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

rc_net::Result<void> save(const Prefs& p) {
    auto file = path();
    if (!file) return rc_net::fail("no config dir");
    if (auto made = make_config_dir(file->parent_path()); !made) return made;
    return rc_net::write_file_atomic(*file, serialize(p), 0666);
}

}  // namespace quorlink_desktop::prefs
