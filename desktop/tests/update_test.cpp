// The update plugin against a loopback HTTPS server with a test CA made by
// the openssl CLI; packages signed here in minisign's format.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <sodium.h>

#include "ql_test/https_server.hpp"
#include "ql_test/prerequisite.hpp"
#include "ql_test/process.hpp"
#include "ql_test/xvfb.hpp"
#include "shell/minisign.hpp"
#include "shell/update.hpp"
#include "ql_test/support.hpp"

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace update = quorlink_desktop::shell::update;
using ql_test::ScopedEnv;

namespace {

std::string b64(const std::uint8_t* p, size_t n) {
    std::string out(sodium_base64_encoded_len(n, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), p, n, sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return out;
}
std::string b64(const std::string& s) { return b64(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

struct SigningKey {
    std::uint8_t id[8];
    std::uint8_t pk[crypto_sign_PUBLICKEYBYTES];
    std::uint8_t sk[crypto_sign_SECRETKEYBYTES];
    SigningKey() {
        randombytes_buf(id, sizeof id);
        crypto_sign_keypair(pk, sk);
    }
    // The build setting: base64 of the minisign public-key file.
    std::string setting() const {
        std::string raw = "Ed" + std::string(reinterpret_cast<const char*>(id), 8) +
                          std::string(reinterpret_cast<const char*>(pk), sizeof pk);
        return b64("untrusted comment: minisign public key\n" + b64(raw) + "\n");
    }
    // The manifest's signature: base64 of a minisign signature file.
    std::string sign(const std::string& data, bool prehashed = true,
                     std::string comment = "quorlink 0.2.18 linux-x86_64") const {
        std::uint8_t digest[crypto_generichash_BYTES_MAX];
        crypto_generichash(digest, sizeof digest, reinterpret_cast<const std::uint8_t*>(data.data()), data.size(),
                           nullptr, 0);
        std::uint8_t sig[64];
        if (prehashed) crypto_sign_detached(sig, nullptr, digest, sizeof digest, sk);
        else crypto_sign_detached(sig, nullptr, reinterpret_cast<const std::uint8_t*>(data.data()), data.size(), sk);
        std::string blob = std::string(prehashed ? "ED" : "Ed") + std::string(reinterpret_cast<const char*>(id), 8) +
                           std::string(reinterpret_cast<const char*>(sig), 64);
        std::string global_msg = std::string(reinterpret_cast<const char*>(sig), 64) + comment;
        std::uint8_t global[64];
        crypto_sign_detached(global, nullptr, reinterpret_cast<const std::uint8_t*>(global_msg.data()),
                             global_msg.size(), sk);
        return b64("untrusted comment: signature from minisign secret key\n" + b64(blob) + "\ntrusted comment: " +
                   comment + "\n" + b64(global, 64) + "\n");
    }
};

std::string manifest(const std::string& version, const std::string& url, const std::string& sig) {
    return nlohmann::json{{"version", version},
                          {"notes", "fixes"},
                          {"pub_date", "2026-12-01T00:00:00Z"},
                          {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", sig}}}}}}
        .dump();
}

class UpdateTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(sodium_init() >= 0, true);
        auto d = tmp_.path();
        ASSERT_TRUE(ql_test::make_test_ca(d));
        server_.emplace(d / "srv.pem", d / "srv.key");
        ca_.emplace("SSL_CERT_FILE", (d / "ca.pem").string());
        target_ = d / "bin" / "quorlink";
        reset_target();
    }
    void reset_target() {
        ql_test::write_file(target_, "old executable");
        fs::permissions(target_, fs::perms(0755));
    }
    update::Settings settings(const std::string& pubkey) const {
        return {server_->url("/quorlink/latest.json"), pubkey, "0.2.17"};
    }

    ql_test::TempDir tmp_;
    std::optional<ql_test::HttpsServer> server_;
    std::optional<ScopedEnv> ca_;
    fs::path target_;
};

}  // namespace

TEST_F(UpdateTest, only_a_package_signed_with_the_configured_key_is_installed) {
    SigningKey key, other;
    const std::string package = "new executable " + std::string(100'000, 'x');
    std::string altered = package;
    altered[5000] ^= 1;
    struct Case {
        const char* name;
        std::string served;
        std::string signature;
        std::string error;  // empty: installs
    };
    const Case cases[] = {
        {"prehashed signature", package, key.sign(package), ""},
        {"legacy signature", package, key.sign(package, false), ""},
        {"altered package", altered, key.sign(package), "update refused: signature verification failed"},
        {"another key", package, other.sign(package), "update refused: the signature was made with another key"},
        {"garbage signature", package, b64("not a signature"), "update refused: invalid signature format"},
        // A genuine signature of an older release offered as the new one: no rollback.
        {"another version's signature", package, key.sign(package, true, "quorlink 0.2.9 linux-x86_64"),
         "update refused: the package is signed as \"quorlink 0.2.9 linux-x86_64\", not as version 0.2.18 for "
         "linux-x86_64; nothing was installed"},
        {"another platform's signature", package, key.sign(package, true, "quorlink 0.2.18 macos-arm64"),
         "update refused: the package is signed as \"quorlink 0.2.18 macos-arm64\""},
        {"minisign's default comment", package, key.sign(package, true, "timestamp:1700000000\tfile:quorlink"),
         "update refused: the package is signed as"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_target();
        server_->set("/quorlink/latest.json", manifest("0.2.18", server_->url("/pkg"), c.signature));
        server_->set("/pkg", c.served);
        auto offer = update::check(settings(key.setting()));
        ASSERT_TRUE(offer && *offer) << (offer ? "no offer" : offer.error().message);
        EXPECT_EQ((*offer)->version, "0.2.18");
        EXPECT_EQ((*offer)->notes, "fixes");

        std::vector<std::string> events;
        size_t chunk_total = 0;
        nlohmann::ordered_json started;
        auto bytes = update::download(settings(key.setting()), **offer, [&](std::string_view ev, const auto& data) {
            if (events.empty() || events.back() != ev) events.emplace_back(ev);
            if (ev == "Progress") chunk_total += data["chunkLength"].template get<size_t>();
            if (ev == "Started") started = data;
        });
        if (!c.error.empty()) {
            ASSERT_FALSE(bytes);
            EXPECT_TRUE(bytes.error().message.starts_with(c.error)) << bytes.error().message;
            EXPECT_EQ(ql_test::read_file(target_), "old executable");
            EXPECT_EQ(events, (std::vector<std::string>{"Started", "Progress"}));
            continue;
        }
        ASSERT_TRUE(bytes) << bytes.error().message;
        EXPECT_EQ(events, (std::vector<std::string>{"Started", "Progress", "Finished"}));
        EXPECT_EQ(started["contentLength"], package.size());
        EXPECT_EQ(chunk_total, package.size());
        ASSERT_TRUE(update::install(*bytes, target_));
        EXPECT_EQ(ql_test::read_file(target_), package);
        EXPECT_EQ(fs::status(target_).permissions() & fs::perms::all, fs::perms(0755));
        size_t entries = 0;
        for (auto& e : fs::directory_iterator(target_.parent_path())) (void)e, ++entries;
        EXPECT_EQ(entries, 1u) << "a temporary file was left beside the executable";
    }
}

TEST_F(UpdateTest, check_reports_what_is_wrong) {
    SigningKey key;
    server_->set("/pkg", "p");
    struct Case {
        const char* name;
        update::Settings settings;
        std::string manifest;
        bool offered;
        std::string error;
    };
    auto s = settings(key.setting());
    auto with = [&](auto fn) {
        auto copy = s;
        fn(copy);
        return copy;
    };
    const std::string good = manifest("0.2.18", server_->url("/pkg"), key.sign("p"));
    const Case cases[] = {
        {"no endpoint", with([](auto& x) { x.endpoint.clear(); }), good, false,
         "updates are not configured in this build (no update endpoint)"},
        {"no key", with([](auto& x) { x.pubkey.clear(); }), good, false,
         "updates are not configured in this build (no update public key)"},
        {"same version", s, manifest("0.2.17", server_->url("/pkg"), key.sign("p")), false, ""},
        {"older version", s, manifest("0.2.9", server_->url("/pkg"), key.sign("p")), false, ""},
        {"newer version", s, manifest("v0.10.0", server_->url("/pkg"), key.sign("p")), true, ""},
        {"bad version", s, manifest("soon", server_->url("/pkg"), key.sign("p")), false,
         "update manifest has an invalid version \"soon\""},
        {"not json", s, "<html>", false, "update manifest is not valid JSON"},
        {"plain http endpoint", with([](auto& x) { x.endpoint = "http://127.0.0.1:9/quorlink/latest.json"; }), good,
         false, "update URL is not HTTPS"},
        {"missing manifest", with([&](auto& x) { x.endpoint = server_->url("/nothing.json"); }), good, false,
         "update server answered HTTP 404"},
        {"no platform entry", s, R"({"version":"0.3.0","platforms":{"darwin-aarch64":{}}})", false,
         "update manifest offers nothing for linux-x86_64"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_->set("/quorlink/latest.json", c.manifest);
        auto r = update::check(c.settings);
        if (!c.error.empty()) {
            ASSERT_FALSE(r);
            EXPECT_TRUE(r.error().message.starts_with(c.error)) << r.error().message;
            continue;
        }
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->has_value(), c.offered);
    }
    // Without the test CA the server is not trusted.
    ScopedEnv no_ca("SSL_CERT_FILE", std::nullopt);
    server_->set("/quorlink/latest.json", good);
    auto r = update::check(s);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("cannot reach the update server")) << r.error().message;
}

namespace {

// package_managed() as an unprivileged user sees it: root may write anywhere,
// so as root it is asked in a child that has become "nobody".
std::optional<std::string> managed_for_a_user(const fs::path& exe) {
    constexpr uid_t nobody = 65534;
    if (::geteuid() != 0) return update::package_managed(exe);
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return "pipe failed";
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe_fds[0]);
        if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(3);
        auto why = update::package_managed(exe);
        std::string text = why ? *why : "";
        ssize_t n = ::write(pipe_fds[1], text.data(), text.size());
        ::_exit(n == static_cast<ssize_t>(text.size()) ? (why ? 1 : 0) : 4);
    }
    ::close(pipe_fds[1]);
    std::string text;
    char buf[512];
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) text.append(buf, n);
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) return "the unprivileged child failed";
    if (WEXITSTATUS(status) == 0) return std::nullopt;
    return text;
}

}  // namespace

TEST(Update, an_executable_the_user_cannot_replace_is_left_to_the_package_manager) {
    ql_test::TempDir tmp;
    auto own = tmp.path() / "own";
    auto theirs = tmp.path() / "theirs";
    for (const auto& dir : {own, theirs}) {
        fs::create_directories(dir);
        ql_test::write_file(dir / "quorlink", "exe");
        fs::permissions(dir / "quorlink", fs::perms(0755));
    }
    fs::permissions(tmp.path(), fs::perms(0755));
    if (::geteuid() == 0) {
        // The user's own folder and program; the other stays root's.
        ASSERT_EQ(::chown(own.c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chown((own / "quorlink").c_str(), 65534, 65534), 0);
    } else {
        fs::permissions(theirs, fs::perms(0555));
        fs::permissions(theirs / "quorlink", fs::perms(0555));
    }
    EXPECT_EQ(managed_for_a_user(own / "quorlink"), std::nullopt);
    EXPECT_EQ(managed_for_a_user(theirs / "quorlink"),
              "updates come from the package manager: " + (theirs / "quorlink").string() + " is not writable by this user");
    // A writable file in a folder the user cannot write: the rename would fail half-way.
    if (::geteuid() == 0) ASSERT_EQ(::chown((theirs / "quorlink").c_str(), 65534, 65534), 0);
    else fs::permissions(theirs / "quorlink", fs::perms(0755));
    EXPECT_NE(managed_for_a_user(theirs / "quorlink"), std::nullopt);
    if (::geteuid() != 0) fs::permissions(theirs, fs::perms(0755));
}

TEST(Update, a_download_url_that_is_not_https_is_refused) {
    SigningKey key;
    update::Offer offer{"0.2.18", "", "", "http://127.0.0.1:9/pkg", key.sign("p")};
    auto r = update::download({"https://x/quorlink/latest.json", key.setting(), "0.2.17"}, offer, {});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("update URL is not HTTPS")) << r.error().message;
}

TEST_F(UpdateTest, the_release_helper_signs_with_minisign_what_the_program_accepts) {
    QL_REQUIRE(ql_test::on_path("minisign"), "minisign (scripts/setup-deps installs it)");
    auto d = tmp_.path();
    auto out = ql_test::run_capture("cd " + d.string() + " && minisign -G -W -p key.pub -s key.sec >/dev/null 2>&1 && " +
                                    "printf 'new executable' > pkg && " + QL_SIGN_UPDATE + " key.sec pkg 0.2.18 && " +
                                    "cp pkg old && " + QL_SIGN_UPDATE + " key.sec old 0.2.9 >/dev/null");
    auto entry = nlohmann::json::parse(out, nullptr, false);
    ASSERT_TRUE(entry.is_object() && entry.contains("linux-x86_64")) << out;
    std::string pubkey = ql_test::read_file(d / "key.pub");
    server_->set("/pkg", "new executable");
    for (auto [sig_file, version, good] : {std::tuple{"pkg.minisig", "0.2.18", true}, {"old.minisig", "0.2.18", false}}) {
        SCOPED_TRACE(sig_file);
        reset_target();
        server_->set("/quorlink/latest.json", manifest(version, server_->url("/pkg"), ql_test::read_file(d / sig_file)));
        auto offer = update::check(settings(pubkey));
        ASSERT_TRUE(offer && *offer);
        auto bytes = update::download(settings(pubkey), **offer, {});
        EXPECT_EQ(bytes.has_value(), good) << (bytes ? "" : bytes.error().message);
        if (bytes) {
            ASSERT_TRUE(update::install(*bytes, target_));
        }
        EXPECT_EQ(ql_test::read_file(target_), good ? "new executable" : "old executable");
    }
    EXPECT_EQ(entry["linux-x86_64"]["signature"].get<std::string>(), b64(ql_test::read_file(d / "pkg.minisig")));
}
