// Rooms, devices, requests and tickets of rc-signal.
#include "rendezvous.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "credentials.hpp"
#include "server_log.hpp"

namespace rc_signal {

using rc_net::signal::IceServer;
using rc_net::signal::Msg;

namespace {

constexpr std::size_t max_code_bytes = 64;
constexpr const char* already_online = "this device is online from another connection that still answers";
// Every this many misses, the source table drops what no longer counts.
constexpr std::size_t prune_every = 1024;

long long seconds_until(std::chrono::steady_clock::time_point t) {
    auto left = std::chrono::ceil<std::chrono::seconds>(t - std::chrono::steady_clock::now()).count();
    return std::max<long long>(left, 1);
}

}  // namespace

void Rendezvous::sync_stats() {
    stats_.rooms = rooms_.size();
    stats_.devices = devices_.size();
    stats_.pending_connects = requests_.size();
    stats_.waiting = waiting_;
}

Msg Rendezvous::config_msg() const {
    Msg::Config c;
    if (!opts_.ice.stun_urls.empty()) c.ice_servers.push_back(IceServer{opts_.ice.stun_urls, {}, {}});
    if (!opts_.ice.turn_urls.empty()) {
        IceServer t{opts_.ice.turn_urls, {}, {}};
        if (opts_.ice.turn_secret) {
            auto expiry = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch() + opts_.ice.turn_ttl)
                              .count();
            auto cred = turn_credential(*opts_.ice.turn_secret, opts_.ice.turn_user, expiry);
            t.username = cred.username;
            t.credential = cred.credential;
        }
        c.ice_servers.push_back(std::move(t));
    }
    return c;
}

void Rendezvous::on_message(const std::shared_ptr<Peer>& c, Msg m) {
    std::lock_guard lk(mu_);
    on_message_locked(c, std::move(m));
}

void Rendezvous::on_message_locked(const std::shared_ptr<Peer>& c, Msg m) {
    if (c->role == Role::None) {
        if (auto* h = m.get_if<Msg::Hello>()) hello(c, *h);
        else if (auto* r = m.get_if<Msg::Register>()) reg(c, *r);
        else if (auto* k = m.get_if<Msg::Connect>()) connect(c, *k);
        else c->fail("expected hello, register or connect");
        sync_stats();
        return;
    }
    switch (c->role) {
    case Role::ShareHost:
        if (auto* o = m.get_if<Msg::Offer>()) {
            auto& room = rooms_[c->code];
            room.offer = o->sdp;
            if (auto v = room.viewer.lock()) {
                v->send(*o);
                room.offer_delivered = true;
            }
            return;
        }
        break;
    case Role::ShareViewer:
        if (auto* a = m.get_if<Msg::Answer>()) {
            auto& room = rooms_[c->code];
            if (auto h = room.host.lock(); h && room.offer_delivered) {
                h->send(*a);
                room.done = true;
            }
            return;
        }
        break;
    case Role::Presence:
        if (auto* k = m.get_if<Msg::Consent>()) {
            consent(c, *k);
            sync_stats();
            return;
        }
        if (auto* o = m.get_if<Msg::Offer>()) {
            auto it = devices_.find(c->device_id);
            if (it == devices_.end()) return;
            auto& d = it->second;
            if (d.offers_seen == d.joined_sent) return;      // answers no "peer-joined"
            if (++d.offers_seen < d.joined_sent) return;     // for a connect that has gone
            if (d.accepted.empty()) return;                  // nobody asked for it
            if (auto v = d.accepted.front().lock()) {
                v->send(*o);
                v->hold_for_answer(true);
            }
            return;
        }
        break;
    case Role::DeviceViewer:
        if (auto* a = m.get_if<Msg::Answer>()) {
            auto it = devices_.find(c->device_id);
            if (it == devices_.end()) return;
            auto& d = it->second;
            // Only the connect being negotiated holds an offer to answer.
            if (d.accepted.empty() || d.accepted.front().lock() != c) return;
            c->hold_for_answer(false);
            d.accepted.pop_front();
            if (auto h = d.conn.lock()) h->send(*a);
            if (auto old = d.viewer.lock(); old && old != c) old->send(Msg::Error{"replaced by a newer connection"});
            d.viewer = c;
            negotiate_next(d);
            return;
        }
        break;
    case Role::Registering:
    case Role::None: break;
    }
    c->send(Msg::Error{fmt::format("unexpected message \"{}\"", m.type())});
}

void Rendezvous::hello(const std::shared_ptr<Peer>& c, const Msg::Hello& h) {
    bool host = h.role == "host";
    if (!host && h.role != "viewer") return c->fail("role must be host or viewer");
    if (h.code.empty() || h.code.size() > max_code_bytes) return c->fail("invalid share code");
    auto& room = rooms_[h.code];
    auto other = (host ? room.viewer : room.host).lock();
    if (auto refused = admit_share(c, !other)) {
        if (!room.host.lock() && !room.viewer.lock()) rooms_.erase(h.code);
        ++stats_.refused_guessing;
        return c->fail(std::move(*refused));
    }
    if ((host ? room.host : room.viewer).lock() || room.done) {
        if (!room.host.lock() && !room.viewer.lock()) rooms_.erase(h.code);
        // A taken code is a code that did not pair: a guess like any other.
        count_miss(c->source);
        return c->fail("share code in use");
    }
    c->role = host ? Role::ShareHost : Role::ShareViewer;
    c->code = h.code;
    (host ? room.host : room.viewer) = c;
    // Counted against its source until it leaves, whatever becomes of the room.
    c->in_room = true;
    ++sources_[c->source].in_rooms;
    if (other) {
        stop_waiting(*other);
        // Met, the first time: the pair has one more lifetime to negotiate.
        // Later joins (after a viewer left) extend nothing.
        if (!other->met) arm_wait(*other);
        other->met = c->met = true;
    } else {
        c->waiting = true;
        ++waiting_;
    }
    arm_wait(*c);
    c->send(config_msg());
    if (host) {
        if (other) c->send(Msg::PeerJoined{});
    } else {
        if (auto hs = room.host.lock()) hs->send(Msg::PeerJoined{});
        if (room.offer) {
            c->send(Msg::Offer{*room.offer});
            room.offer_delivered = true;
        }
    }
}

std::optional<std::string> Rendezvous::admit_share(const std::shared_ptr<Peer>& c, bool would_wait) {
    const auto& lim = opts_.share;
    auto now = std::chrono::steady_clock::now();
    auto it = sources_.find(c->source);
    if (it != sources_.end() && it->second.blocked_until > now)
        return fmt::format("too many share codes that nobody answered from your address: try again in {} s",
                           seconds_until(it->second.blocked_until));
    if (it != sources_.end() && it->second.in_rooms >= lim.max_waiting_per_source)
        return fmt::format("too many share codes waiting from your address (at most {}): try again later",
                           lim.max_waiting_per_source);
    // A source the table has no place for cannot be held to the limits: refused, not let through untracked.
    if (it == sources_.end() && !room_for_source(now))
        return "too many addresses are trying share codes on this server: try again later";
    if (would_wait && waiting_ >= lim.max_waiting) return "too many share codes waiting on this server: try again later";
    return std::nullopt;
}

bool Rendezvous::room_for_source(std::chrono::steady_clock::time_point now) {
    const auto& lim = opts_.share;
    if (sources_.size() < lim.max_sources) return true;
    // A sweep that freed nothing is not repeated at once: entries free up with time.
    if (now < next_sweep_) return false;
    std::erase_if(sources_, [&](const auto& kv) { return kv.second.forgettable(lim, now); });
    // Still full: an eighth goes at once, so a full table is swept once per
    // eighth of new sources rather than at each. What goes is the oldest
    // windows of sources neither blocked nor in a room: such a source loses
    // only a partial count, fewer misses than the limit, and only to another
    // source's gain, so an attacker needs as many addresses again as the
    // table holds to gain what they would have had anyway. A block and the
    // sockets in rooms are never forgotten: flooding the table sheds no
    // limit. Only when all are blocked or in rooms (rooms hold at most the
    // connection cap's sockets, far below the table) is a new source refused.
    const std::size_t keep = lim.max_sources - std::max<std::size_t>(1, lim.max_sources / 8);
    if (sources_.size() > keep) {
        std::vector<decltype(sources_)::iterator> idle;
        for (auto i = sources_.begin(); i != sources_.end(); ++i)
            if (i->second.in_rooms == 0 && i->second.blocked_until <= now) idle.push_back(i);
        auto drop = std::min(idle.size(), sources_.size() - keep);
        std::nth_element(idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(drop), idle.end(),
                         [](const auto& a, const auto& b) { return a->second.window_start < b->second.window_start; });
        for (std::size_t k = 0; k < drop; ++k) sources_.erase(idle[k]);
    }
    if (sources_.size() < lim.max_sources) return true;
    next_sweep_ = now + std::chrono::seconds(1);
    return false;
}

void Rendezvous::arm_wait(Peer& c) { c.limit_wait(opts_.share.room_lifetime, ++c.wait_gen); }

void Rendezvous::stop_waiting(Peer& c) {
    if (!c.waiting) return;
    c.waiting = false;
    if (waiting_) --waiting_;
}

void Rendezvous::count_miss(const std::string& source) {
    const auto& lim = opts_.share;
    auto now = std::chrono::steady_clock::now();
    auto& s = sources_[source];
    if (s.misses == 0 || now - s.window_start >= lim.miss_window) {
        // A source that kept to the limit for a whole window starts over.
        if (s.blocked_until + lim.miss_window <= now) s.blocks = 0;
        s.misses = 0;
        s.window_start = now;
    }
    if (++s.misses > lim.max_misses_per_source) {
        auto block = lim.first_block * (1LL << std::min(s.blocks, 20u));
        s.blocked_until = now + std::min<std::chrono::seconds>(block, lim.max_block);
        ++s.blocks;
        s.misses = 0;
        s.window_start = now;
    }
    if (++misses_since_prune_ >= prune_every) {
        misses_since_prune_ = 0;
        std::erase_if(sources_, [&](const auto& kv) { return kv.second.forgettable(lim, now); });
    }
}

void Rendezvous::wait_expired(const std::shared_ptr<Peer>& c, std::uint64_t gen) {
    std::lock_guard lk(mu_);
    // A timer that fired as its socket met the other side ends nothing: the meeting armed a new wait.
    if (c->wait_gen != gen) return;
    if (c->is_closed() || (c->role != Role::ShareHost && c->role != Role::ShareViewer)) return;
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(opts_.share.room_lifetime).count();
    if (c->waiting) c->fail(fmt::format("nobody joined with this share code within {} s", secs));
    else c->fail(fmt::format("the connection was not made within {} s", secs));
}

void Rendezvous::reg(const std::shared_ptr<Peer>& c, const Msg::Register& r) {
    auto who = accounts_.session(r.session);
    if (!who) return c->fail("invalid session");
    const std::string& id = who->device;
    auto& d = devices_[id];
    c->device_id = id;
    c->account = who->account;
    auto old = d.conn.lock();
    if (old && old != c && !old->is_closed()) {
        // The device is online. A connection that still answers keeps it: a
        // stolen session must not take it over, with the viewers its owner
        // sends. A host that restarts finds its old connection silent.
        if (auto ch = d.challenger.lock(); ch && ch != c && !ch->is_closed()) return c->fail(already_online);
        c->role = Role::Registering;
        d.challenger = c;
        d.challenger_name = r.device;
        d.probe_gen = ++probes_;
        old->probe(opts_.presence_probe_wait, d.probe_gen);
        return;
    }
    // Closed, but its leave not yet seen.
    if (old && old != c) return replace(id, d, c, r.device, "had closed");
    d.account = who->account;
    install(id, d, c, r.device);
}

void Rendezvous::install(const std::string& id, Device& d, const std::shared_ptr<Peer>& c, const std::string& name) {
    if (d.conn.lock() != c) d.joined_sent = d.offers_seen = 0;  // counted per connection
    d.conn = c;
    d.account = c->account;
    d.name = name;
    c->role = Role::Presence;
    c->send(Msg::Registered{id});
    c->send(config_msg());
}

void Rendezvous::end_presence(const std::string& id, Device& d) {
    if (auto v = d.viewer.lock()) v->send(Msg::Error{"peer-gone"});
    d.viewer.reset();
    // Their offers would have come from the connection that is gone.
    for (auto& w : d.accepted)
        if (auto v = w.lock()) v->fail("peer-gone");
    d.accepted.clear();
    for (auto r = requests_.begin(); r != requests_.end();) {
        if (r->second.target == id) {
            if (auto v = r->second.viewer.lock())
                v->send_and_close(Msg::ConnectResult{false, "device not available", std::nullopt});
            r = requests_.erase(r);
        } else {
            ++r;
        }
    }
    d.pending = 0;
}

void Rendezvous::replace(const std::string& id, Device& d, const std::shared_ptr<Peer>& newer, std::string name,
                         const char* why) {
    log_line(fmt::format("device {}: presence moved to a newer connection (the older one {})", id, why));
    if (auto old = d.conn.lock(); old && old != newer) {
        old->role = Role::None;  // its leave concerns the device no more
        old->fail("registered from another connection");
    }
    end_presence(id, d);
    d.challenger.reset();
    install(id, d, newer, name);
}

void Rendezvous::probe_answered(const std::shared_ptr<Peer>& c, std::uint64_t gen, bool alive) {
    std::lock_guard lk(mu_);
    auto it = devices_.find(c->device_id);
    if (it == devices_.end() || it->second.probe_gen != gen) return;
    auto& d = it->second;
    auto ch = d.challenger.lock();
    if (!ch || ch->is_closed()) {
        d.challenger.reset();
        return;
    }
    if (alive && d.conn.lock() == c && !c->is_closed()) {
        log_line(fmt::format("device {}: a second registration refused (its connection online answers)", it->first));
        d.challenger.reset();
        ch->role = Role::None;
        ch->fail(already_online);
        return;
    }
    replace(it->first, d, ch, d.challenger_name, alive ? "had closed" : "did not answer a ping");
    sync_stats();
}

void Rendezvous::connect(const std::shared_ptr<Peer>& c, const Msg::Connect& r) {
    auto refuse = [&](std::string reason) {
        c->send_and_close(Msg::ConnectResult{false, std::move(reason), std::nullopt});
    };
    // Drawn first: a failing random source leaves the 2FA code unused.
    auto id = random_id();
    auto who = accounts_.session(r.session);
    if (!who) return refuse("invalid session");
    auto d = devices_.find(r.target);
    // Another account's device and an offline one look the same to the asker.
    if (d == devices_.end() || d->second.account != who->account || !d->second.conn.lock())
        return refuse("device not available");
    // Accepted connects wait in line for the host's offer: they count too.
    // Before the code: a connect refused as busy leaves it unspent.
    if (d->second.pending + d->second.accepted.size() >= opts_.max_pending_connects_per_host)
        return refuse("the device is busy, try again");
    bool ticket_ok = false;
    if (r.ticket) {
        auto k = tickets_.find(*r.ticket);
        ticket_ok = k != tickets_.end() && k->second.account == who->account &&
                    k->second.viewer_device == who->device && k->second.target == r.target &&
                    k->second.expires > std::chrono::steady_clock::now();
    }
    if (!ticket_ok) {
        if (r.totp.empty()) return refuse("2FA code required");
        auto verdict = accounts_.check_totp(who->account, r.totp);
        if (verdict.kind != TotpVerdict::Kind::ok) return refuse(verdict.message());
    }
    requests_[id] = Request{c, r.target, who->account, who->device};
    ++d->second.pending;
    c->role = Role::DeviceViewer;
    c->device_id = r.target;
    c->account = who->account;
    c->viewer_device = who->device;
    if (auto h = d->second.conn.lock()) h->send(Msg::IncomingConnect{id, r.device});
}

void Rendezvous::consent(const std::shared_ptr<Peer>& c, const Msg::Consent& k) {
    auto it = requests_.find(k.request_id);
    if (it == requests_.end() || it->second.target != c->device_id) return;  // expired or not this host's
    std::string ticket;
    std::optional<std::string> drawn_error;
    if (k.allow) {
        try {
            ticket = random_id();
        } catch (const std::exception& e) {
            drawn_error = e.what();
        }
    }
    auto req = std::move(it->second);
    requests_.erase(it);
    auto& d = devices_[c->device_id];
    if (d.pending) --d.pending;
    auto v = req.viewer.lock();
    if (drawn_error) {
        // This request's error: the host's presence goes on.
        log_line(fmt::format("consent failed: {}", *drawn_error));
        if (v && !v->is_closed()) v->send_and_close(Msg::ConnectResult{false, "internal error", std::nullopt});
        return;
    }
    if (!v || v->is_closed()) return;
    if (!k.allow) {
        v->send_and_close(Msg::ConnectResult{false, "the host declined the connection", std::nullopt});
        return;
    }
    // One live ticket per viewer and host: a new one replaces the last, so the table stays bounded.
    auto now = std::chrono::steady_clock::now();
    std::erase_if(tickets_, [&](const auto& kv) {
        return kv.second.expires <= now || (kv.second.account == req.account &&
                                            kv.second.viewer_device == req.viewer_device && kv.second.target == req.target);
    });
    tickets_[ticket] = Ticket{req.account, req.viewer_device, req.target, now + opts_.ticket_ttl};
    v->send(Msg::ConnectResult{true, "", ticket});
    v->send(config_msg());
    d.accepted.push_back(v);
    if (d.accepted.size() == 1) negotiate_next(d);
}

void Rendezvous::negotiate_next(Device& d) {
    while (!d.accepted.empty() && (d.accepted.front().expired() || d.accepted.front().lock()->is_closed()))
        d.accepted.pop_front();
    if (d.accepted.empty()) return;
    if (auto h = d.conn.lock()) {
        h->send(config_msg());
        h->send(Msg::PeerJoined{});
        ++d.joined_sent;
    }
}

std::vector<OnlineDevice> Rendezvous::online(const std::string& account, const std::string& asking_device) const {
    std::lock_guard lk(mu_);
    std::vector<OnlineDevice> out;
    for (const auto& [id, d] : devices_) {
        if (d.account != account || id == asking_device || !d.conn.lock()) continue;
        auto now = std::chrono::steady_clock::now();
        bool paired = std::any_of(tickets_.begin(), tickets_.end(), [&](const auto& kv) {
            return kv.second.account == account && kv.second.viewer_device == asking_device &&
                   kv.second.target == id && kv.second.expires > now;
        });
        out.push_back({id, d.name, paired});
    }
    return out;
}

void Rendezvous::device_revoked(const std::string& device_id) {
    std::lock_guard lk(mu_);
    std::erase_if(tickets_, [&](const auto& kv) {
        return kv.second.viewer_device == device_id || kv.second.target == device_id;
    });
    auto it = devices_.find(device_id);
    if (it == devices_.end()) return;
    if (auto ch = it->second.challenger.lock()) {
        ch->role = Role::None;
        ch->fail("device revoked");
    }
    it->second.challenger.reset();
    if (auto h = it->second.conn.lock()) h->fail("device revoked");
}

void Rendezvous::on_leave(const std::shared_ptr<Peer>& c) {
    std::lock_guard lk(mu_);
    switch (c->role) {
    case Role::ShareHost:
    case Role::ShareViewer: {
        if (c->waiting) {
            // It never met its other side: a guess, or a share nobody answered.
            // Counted while its source's entry is still held by this socket.
            stop_waiting(*c);
            count_miss(c->source);
        }
        if (c->in_room) {
            c->in_room = false;
            auto src = sources_.find(c->source);
            if (src != sources_.end() && src->second.in_rooms && --src->second.in_rooms == 0) {
                if (src->second.misses == 0 && src->second.blocks == 0)
                    sources_.erase(src);  // nothing to remember of a source that kept to the limits
                else
                    next_sweep_ = {};  // out of its rooms: a full table may give its place away now
            }
        }
        auto it = rooms_.find(c->code);
        if (it == rooms_.end()) break;
        auto& room = it->second;
        bool host = c->role == Role::ShareHost;
        (host ? room.host : room.viewer).reset();
        auto other = (host ? room.viewer : room.host).lock();
        // Once the host's offer has reached a viewer, the pair is bound: the
        // one left behind learns at once instead of waiting out its deadline.
        if (other && room.offer_delivered && !room.done) other->fail("peer-gone");
        if (!room.host.lock() && !room.viewer.lock()) rooms_.erase(it);
        else if (room.offer_delivered && !room.done) room.done = true;
        break;
    }
    case Role::Registering: {
        auto it = devices_.find(c->device_id);
        if (it != devices_.end() && it->second.challenger.lock() == c) it->second.challenger.reset();
        break;
    }
    case Role::Presence: {
        auto it = devices_.find(c->device_id);
        if (it == devices_.end() || it->second.conn.lock() != c) break;
        auto& d = it->second;
        // A newer registration waiting for this one's answer has it now.
        if (auto ch = d.challenger.lock(); ch && !ch->is_closed()) {
            replace(it->first, d, ch, d.challenger_name, "closed");
            break;
        }
        end_presence(it->first, d);
        devices_.erase(it);
        break;
    }
    case Role::DeviceViewer: {
        for (auto r = requests_.begin(); r != requests_.end();) {
            if (r->second.viewer.lock() == c || r->second.viewer.expired()) {
                auto d = devices_.find(r->second.target);
                if (d != devices_.end() && d->second.pending) --d->second.pending;
                r = requests_.erase(r);
            } else {
                ++r;
            }
        }
        auto it = devices_.find(c->device_id);
        if (it == devices_.end()) break;
        auto& d = it->second;
        bool negotiating = !d.accepted.empty() && d.accepted.front().lock() == c;
        std::erase_if(d.accepted, [&](const std::weak_ptr<Peer>& w) { return w.expired() || w.lock() == c; });
        // The host's pending offer was for this viewer; the next one's "peer-joined" replaces it.
        if (negotiating) negotiate_next(d);
        if (d.viewer.lock() == c) {
            d.viewer.reset();
            if (auto h = d.conn.lock()) h->send(Msg::Error{"peer-gone"});
        }
        break;
    }
    case Role::None: break;
    }
    sync_stats();
}

}  // namespace rc_signal
