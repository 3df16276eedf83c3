#include "account_store.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "credentials.hpp"
#include "rc_net/atomic_file.hpp"
#include "server_log.hpp"

namespace rc_signal {

using json = nlohmann::json;
using rc_net::fail;

namespace {

constexpr int schema_version = 1;

constexpr const char* schema = R"(
CREATE TABLE IF NOT EXISTS accounts(
  sub TEXT PRIMARY KEY, email TEXT NOT NULL, totp TEXT, pending_totp TEXT,
  last_step INTEGER NOT NULL, wrong_in_row INTEGER NOT NULL, locks INTEGER NOT NULL,
  locked_until INTEGER NOT NULL) STRICT;
CREATE TABLE IF NOT EXISTS totp_failures(sub TEXT NOT NULL, at INTEGER NOT NULL) STRICT;
CREATE INDEX IF NOT EXISTS totp_failures_by_sub ON totp_failures(sub, at);
CREATE TABLE IF NOT EXISTS devices(
  id TEXT PRIMARY KEY, account TEXT NOT NULL, name TEXT NOT NULL,
  token_sha256 TEXT NOT NULL UNIQUE, last_used INTEGER NOT NULL) STRICT;
CREATE TABLE IF NOT EXISTS sessions(
  sha256 TEXT PRIMARY KEY, account TEXT NOT NULL, device TEXT NOT NULL,
  expires INTEGER NOT NULL, may_enroll INTEGER NOT NULL) STRICT;
PRAGMA user_version = 1;
)";

constexpr const char* put_account_sql =
    "INSERT OR REPLACE INTO accounts(sub, email, totp, pending_totp, last_step, wrong_in_row, locks, locked_until) "
    "VALUES(?, ?, ?, ?, ?, ?, ?, ?)";
constexpr const char* put_device_sql =
    "INSERT OR REPLACE INTO devices(id, account, name, token_sha256, last_used) VALUES(?, ?, ?, ?, ?)";
constexpr const char* put_session_sql =
    "INSERT OR REPLACE INTO sessions(sha256, account, device, expires, may_enroll) VALUES(?, ?, ?, ?, ?)";
constexpr const char* add_failure_sql = "INSERT INTO totp_failures(sub, at) VALUES(?, ?)";

struct Stmt {
    sqlite3_stmt* s = nullptr;
    Stmt() = default;
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    ~Stmt() { sqlite3_finalize(s); }
};

std::string db_error(sqlite3* db) { return db ? sqlite3_errmsg(db) : "out of memory"; }

void bind_one(sqlite3_stmt* s, int i, const std::string& v) {
    sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}
void bind_one(sqlite3_stmt* s, int i, const std::optional<std::string>& v) {
    if (v) bind_one(s, i, *v);
    else sqlite3_bind_null(s, i);
}
void bind_one(sqlite3_stmt* s, int i, std::int64_t v) { sqlite3_bind_int64(s, i, v); }
void bind_one(sqlite3_stmt* s, int i, std::uint64_t v) { sqlite3_bind_int64(s, i, static_cast<std::int64_t>(v)); }
void bind_one(sqlite3_stmt* s, int i, unsigned v) { sqlite3_bind_int64(s, i, v); }
void bind_one(sqlite3_stmt* s, int i, bool v) { sqlite3_bind_int(s, i, v ? 1 : 0); }

// Runs one statement with its values to the end.
template <class... Args>
bool run(sqlite3* db, const char* sql, const Args&... args) {
    Stmt st;
    if (sqlite3_prepare_v2(db, sql, -1, &st.s, nullptr) != SQLITE_OK) return false;
    int i = 0;
    (bind_one(st.s, ++i, args), ...);
    int rc;
    while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) {
    }
    return rc == SQLITE_DONE;
}

bool exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

std::string column_text(sqlite3_stmt* s, int i) {
    auto* p = sqlite3_column_text(s, i);
    return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(s, i))) : "";
}
std::optional<std::string> column_opt(sqlite3_stmt* s, int i) {
    if (sqlite3_column_type(s, i) == SQLITE_NULL) return std::nullopt;
    return column_text(s, i);
}

// Every row of a query, each handed to `row`.
template <class F>
bool each_row(sqlite3* db, const char* sql, F row) {
    Stmt st;
    if (sqlite3_prepare_v2(db, sql, -1, &st.s, nullptr) != SQLITE_OK) return false;
    int rc;
    while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) row(st.s);
    return rc == SQLITE_DONE;
}

bool write_account(sqlite3* db, const StoredAccount& a) {
    return run(db, put_account_sql, a.sub, a.email, a.totp, a.pending_totp, a.last_step, a.wrong_in_row, a.locks,
               a.locked_until);
}
bool write_device(sqlite3* db, const StoredDevice& d) {
    return run(db, put_device_sql, d.id, d.account, d.name, d.token_sha256, d.last_used);
}

// The older form: one JSON document, as rc-signal wrote it before the store.
rc_net::Result<StoredState> parse_json_state(const std::string& text, const std::string& path) {
    json doc = json::parse(text, nullptr, false);
    auto bad = [&](std::string_view what) { return fail("the state file {} is damaged: {}", path, what); };
    if (!doc.is_object() || doc.value("version", 0) != 1) return bad("not version 1");
    StoredState st;
    try {
        for (const auto& j : doc.at("accounts")) {
            StoredAccount a;
            a.sub = j.at("sub").get<std::string>();
            a.email = j.at("email").get<std::string>();
            a.last_step = j.at("last_step").get<std::uint64_t>();
            a.locks = j.value("locks", 0u);
            a.locked_until = j.value("locked_until", std::int64_t{0});
            if (j.contains("totp")) {
                a.totp = j["totp"].get<std::string>();
                if (!base32_decode(*a.totp)) return bad("a TOTP secret is not base32");
            }
            if (j.contains("pending_totp")) {
                auto p = j["pending_totp"].get<std::string>();
                if (base32_decode(p)) a.pending_totp = std::move(p);
            }
            st.accounts.push_back(std::move(a));
        }
        for (const auto& j : doc.at("devices"))
            st.devices.push_back({j.at("id").get<std::string>(), j.at("account").get<std::string>(),
                                  j.at("name").get<std::string>(), j.at("token_sha256").get<std::string>(),
                                  j.at("last_used").get<std::int64_t>()});
        // What such a session was issued by is not known: none of them may enrol a device.
        for (const auto& j : doc.at("sessions"))
            st.sessions.push_back({j.at("sha256").get<std::string>(), j.at("account").get<std::string>(),
                                   j.at("device").get<std::string>(), j.at("expires").get<std::int64_t>(), false});
    } catch (const json::exception& e) {
        return bad(e.what());
    }
    return st;
}

struct Db {
    sqlite3* db = nullptr;
    ~Db() { sqlite3_close(db); }
    sqlite3* release() { return std::exchange(db, nullptr); }
};

rc_net::Result<void> open_db(Db& d, const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &d.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr) != SQLITE_OK)
        return fail("cannot open the state file {}: {}", path, db_error(d.db));
    sqlite3_busy_timeout(d.db, 5000);
    sqlite3_extended_result_codes(d.db, 1);
    return {};
}

rc_net::Result<void> make_schema(sqlite3* db, const std::string& path) {
    int version = -1;
    bool read = each_row(db, "PRAGMA user_version", [&](sqlite3_stmt* s) { version = sqlite3_column_int(s, 0); });
    if (!read) {
        if ((sqlite3_errcode(db) & 0xff) == SQLITE_NOTADB)
            return fail("the state file {} is damaged: {}", path, db_error(db));
        return fail("cannot read the state file {}: {}", path, db_error(db));
    }
    if (version > schema_version) return fail("the state file {} was made by a newer rc-signal", path);
    if (version < schema_version && !exec(db, schema))
        return fail("cannot set up the state file {}: {}", path, db_error(db));
    return {};
}

// Puts a database holding the JSON document's state at `path`, in one
// rename: a crash leaves either the old file (carried over again next
// time) or the database. The old text is kept beside it first.
rc_net::Result<void> carry_over(const std::string& path, const std::string& text) {
    auto st = parse_json_state(text, path);
    if (!st) return std::unexpected(st.error());
    auto tmp = rc_net::create_temp_beside(path, 0600);
    if (!tmp) return std::unexpected(tmp.error());
    ::fchmod(tmp->fd, 0600);
    ::close(tmp->fd);
    auto fail_here = [&](std::string why) {
        ::unlink(tmp->path.c_str());
        return fail("cannot carry the state file {} over: {}", path, why);
    };
    {
        Db d;
        if (auto o = open_db(d, tmp->path.string()); !o) return fail_here(o.error().message);
        // A plain journal and full syncs for this one transaction: the file
        // is complete on disk before it takes the old one's place.
        exec(d.db, "PRAGMA synchronous=FULL");
        if (auto m = make_schema(d.db, tmp->path.string()); !m) return fail_here(m.error().message);
        bool ok = exec(d.db, "BEGIN");
        for (const auto& a : st->accounts) ok = ok && write_account(d.db, a);
        for (const auto& dv : st->devices) ok = ok && write_device(d.db, dv);
        for (const auto& s : st->sessions)
            ok = ok && run(d.db, put_session_sql, s.sha256, s.account, s.device, s.expires, s.may_enroll);
        ok = ok && exec(d.db, "COMMIT");
        if (!ok) return fail_here(db_error(d.db));
    }
    std::string kept = path + ".v1.json";
    if (auto w = rc_net::write_file_atomic(kept, text, 0600, /*exact_mode=*/true); !w) return fail_here(w.error().message);
    if (auto r = rc_net::replace_file_atomic(tmp->path, path); !r) return fail_here(r.error().message);
    log_line(fmt::format("carried the state file {} over into its database; the old file is kept as {}", path, kept));
    return {};
}

// The first bytes of the file tell its form: a JSON document starts with "{".
bool holds_json(const std::string& path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    char c = 0;
    while (in.get(c) && (c == ' ' || c == '\n' || c == '\r' || c == '\t')) {
    }
    if (!in || c != '{') return false;
    in.seekg(0);
    std::stringstream ss;
    ss << in.rdbuf();
    text = ss.str();
    return true;
}

}  // namespace

rc_net::Result<std::unique_ptr<AccountStore>> AccountStore::open(const std::string& path, StoredState& state) {
    if (std::string text; holds_json(path, text))
        if (auto c = carry_over(path, text); !c) return std::unexpected(c.error());
    // Made, or narrowed, owner-only before SQLite opens it: its journal files take the same mode.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail("cannot open the state file {}: {}", path, std::strerror(errno));
    ::fchmod(fd, 0600);
    ::close(fd);

    Db d;
    if (auto o = open_db(d, path); !o) return std::unexpected(o.error());
    if (auto m = make_schema(d.db, path); !m) return std::unexpected(m.error());
    // WAL: a change appends to the log instead of rewriting pages, and
    // readers never wait. NORMAL syncs at checkpoints only: a crash of the
    // process loses nothing written, a power cut at most the last changes.
    bool wal = false;
    each_row(d.db, "PRAGMA journal_mode=WAL", [&](sqlite3_stmt* s) { wal = column_text(s, 0) == "wal"; });
    if (!wal || !exec(d.db, "PRAGMA synchronous=NORMAL"))
        return fail("cannot use the state file {} in WAL mode: {}", path, db_error(d.db));

    StoredState st;
    bool ok = exec(d.db, "BEGIN IMMEDIATE");
    ok = ok && each_row(d.db,
                        "SELECT sub, email, totp, pending_totp, last_step, wrong_in_row, locks, locked_until "
                        "FROM accounts",
                        [&](sqlite3_stmt* s) {
                            st.accounts.push_back({column_text(s, 0), column_text(s, 1), column_opt(s, 2),
                                                   column_opt(s, 3),
                                                   static_cast<std::uint64_t>(sqlite3_column_int64(s, 4)),
                                                   static_cast<unsigned>(sqlite3_column_int64(s, 5)),
                                                   static_cast<unsigned>(sqlite3_column_int64(s, 6)),
                                                   sqlite3_column_int64(s, 7)});
                        });
    ok = ok && each_row(d.db, "SELECT id, account, name, token_sha256, last_used FROM devices", [&](sqlite3_stmt* s) {
        st.devices.push_back(
            {column_text(s, 0), column_text(s, 1), column_text(s, 2), column_text(s, 3), sqlite3_column_int64(s, 4)});
    });
    ok = ok && each_row(d.db, "SELECT sub, at FROM totp_failures", [&](sqlite3_stmt* s) {
        st.failures.push_back({column_text(s, 0), sqlite3_column_int64(s, 1)});
    });
    ok = ok && each_row(d.db, "SELECT sha256, account, device, expires, may_enroll FROM sessions", [&](sqlite3_stmt* s) {
        st.sessions.push_back({column_text(s, 0), column_text(s, 1), column_text(s, 2), sqlite3_column_int64(s, 3),
                               sqlite3_column_int(s, 4) != 0});
    });
    if (!ok) return fail("cannot read the state file {}: {}", path, db_error(d.db));
    // Damaged: refused, and left as it is (closing rolls the transaction back).
    for (const auto& a : st.accounts)
        if ((a.totp && !base32_decode(*a.totp)) || (a.pending_totp && !base32_decode(*a.pending_totp)))
            return fail("the state file {} is damaged: a TOTP secret is not base32", path);
    if (!exec(d.db, "DELETE FROM sessions") || !exec(d.db, "COMMIT"))
        return fail("cannot read the state file {}: {}", path, db_error(d.db));
    state = std::move(st);
    return std::unique_ptr<AccountStore>(new AccountStore(d.release(), path));
}

AccountStore::AccountStore(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {
    writer_ = std::thread([this] { write_loop(); });
}

AccountStore::~AccountStore() {
    {
        std::lock_guard lk(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
    writer_.join();
    sqlite3_close(db_);
}

void AccountStore::queue(Change c) {
    {
        std::lock_guard lk(mu_);
        queue_.push_back(std::move(c));
        ++queued_;
    }
    cv_.notify_all();
}

void AccountStore::put(StoredAccount a) { queue(std::move(a)); }
void AccountStore::put(StoredDevice d) { queue(std::move(d)); }
void AccountStore::drop_device(std::string id) { queue(DropDevice{std::move(id)}); }
void AccountStore::add_failure(StoredFailure f) { queue(std::move(f)); }
void AccountStore::drop_failures(std::string sub, std::int64_t before) { queue(DropFailures{std::move(sub), before}); }
void AccountStore::put_sessions(std::vector<StoredSession> sessions) { queue(std::move(sessions)); }

std::shared_ptr<rc_net::Notification> AccountStore::written() {
    auto n = std::make_shared<rc_net::Notification>();
    std::lock_guard lk(mu_);
    if (written_ == queued_) n->notify();
    else waiters_.emplace_back(queued_, n);
    return n;
}

void AccountStore::write_loop() {
    std::unique_lock lk(mu_);
    for (;;) {
        cv_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;  // stopping, and everything written
        Change c = std::move(queue_.front());
        queue_.pop_front();
        lk.unlock();
        bool ok = exec(db_, "BEGIN IMMEDIATE");
        ok = ok && apply(c);
        ok = ok && exec(db_, "COMMIT");
        if (!ok) {
            log_line(fmt::format("cannot save the account state in {}: {}", path_, db_error(db_)));
            exec(db_, "ROLLBACK");
        }
        lk.lock();
        ++written_;
        std::erase_if(waiters_, [&](auto& w) {
            if (w.first > written_) return false;
            w.second->notify();
            return true;
        });
    }
}

bool AccountStore::apply(const Change& c) {
    struct Visit {
        sqlite3* db;
        bool operator()(const StoredAccount& a) const { return write_account(db, a); }
        bool operator()(const StoredDevice& d) const { return write_device(db, d); }
        bool operator()(const DropDevice& d) const { return run(db, "DELETE FROM devices WHERE id = ?", d.id); }
        bool operator()(const StoredFailure& f) const { return run(db, add_failure_sql, f.sub, f.at); }
        bool operator()(const DropFailures& f) const {
            return run(db, "DELETE FROM totp_failures WHERE sub = ? AND at <= ?", f.sub, f.before);
        }
        bool operator()(const std::vector<StoredSession>& all) const {
            bool ok = exec(db, "DELETE FROM sessions");
            for (const auto& s : all)
                ok = ok && run(db, put_session_sql, s.sha256, s.account, s.device, s.expires, s.may_enroll);
            return ok;
        }
    };
    return std::visit(Visit{db_}, c);
}

}  // namespace rc_signal
