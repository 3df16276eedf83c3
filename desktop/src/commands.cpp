#include "commands.hpp"

#include <concepts>
#include <functional>
#include <limits>
#include <optional>
#include <unordered_map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>
#include <rc_net/channel.hpp>
#include <rc_net/session.hpp>
#include <rc_net/text.hpp>

#include "account/account.hpp"
#include "account/presence.hpp"
#include "build_info.hpp"
#include "command_table.hpp"
#include "config.hpp"
#include "filelog.hpp"
#include "platform/constants.hpp"
#include "viewer/device_connect.hpp"

namespace quorlink_desktop {

namespace asio = boost::asio;
using rc_net::fail;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

// The first n characters (code points) of valid UTF-8 text.
std::string first_chars(std::string_view s, size_t n) {
    size_t i = 0, count = 0;
    while (i < s.size() && count < n) {
        auto c = static_cast<unsigned char>(s[i]);
        size_t len = rc_net::text::lead_length(c);
        if (len == 0) len = 4;  // no character starts here; the caller hands valid text
        i += len;
        ++count;
    }
    return std::string(s.substr(0, std::min(i, s.size())));
}

}  // namespace

// Input reaches the host in the order the page sent it (a click's down never
// overtakes its up): the calls queue their sends on this channel and one task
// on the runtime sends them one after another, answering each after its own
// send. The task ends with the channel, when the app state goes.
struct InputQueue {
    struct Job {
        std::shared_ptr<rc_net::Session> session;  // the current one at the call; none: nothing to send
        rc_net::InputMsg msg;
        std::shared_ptr<shell::Reply> reply;
    };
    rc_net::Sender<Job> tx;
};

namespace {

asio::awaitable<void> drain_input(rc_net::Receiver<InputQueue::Job> rx) {
    while (auto job = co_await rx.recv()) {
        if (!job->session) {
            job->reply->resolve(nullptr);
            continue;
        }
        rc_net::Result<void> sent;
        try {
            sent = co_await job->session->send_input(std::move(job->msg));
        } catch (const std::exception& ex) {
            sent = fail("{}", ex.what());
        }
        answer(*job->reply, sent);
    }
}

void queue_input(const AppHandle& h, rc_net::InputMsg msg, std::shared_ptr<shell::Reply> reply) {
    InputQueue::Job job{h.state->session.get(), std::move(msg), std::move(reply)};
    // Queued under the state's lock, so that the calls' order is the sends'.
    auto rx = h.state->input_queue.with([&](std::shared_ptr<InputQueue>& p) -> rc_net::Receiver<InputQueue::Job> {
        if (p && p->tx.try_send(std::move(job)) == rc_net::SendOutcome::sent) return {};
        // The first input, or the task went with its runtime: a new channel and task.
        auto [tx, rx] = rc_net::make_channel<InputQueue::Job>(rc_net::unbounded);
        tx.try_send(std::move(job));
        p = std::make_shared<InputQueue>(InputQueue{std::move(tx)});
        return std::move(rx);
    });
    if (rx) asio::co_spawn(h.runtime->get_executor(), drain_input(std::move(rx)), asio::detached);
}

// Builds an input message from the named arguments, in order; the first
// argument that fails is the answer.
template <class Msg, class... T, class... K>
rc_net::Result<rc_net::InputMsg> input_of(const shell::Invocation& inv, K... keys) {
    auto v = args<T...>(inv, keys...);
    if (!v) return std::unexpected(v.error());
    return std::apply([](T&... a) { return rc_net::InputMsg(Msg{std::move(a)...}); }, *v);
}

CommandList core_commands() {
    return {
        {"engine_status",
         {[](const AppHandle& h, const shell::Invocation& inv) { inv.reply->resolve(engine_status(*h.state)); }, {}}},
        {"set_device_nickname",
         {[](const AppHandle&, const shell::Invocation& inv) {
              auto name = arg_or_reject<std::string>(inv, "name");
              if (!name) return;
              auto res = set_device_nickname(*name);
              if (res) inv.reply->resolve(*res);
              else inv.reply->reject(res.error().message);
          },
          {}}},
        {"prefs_get",
         {[](const AppHandle&, const shell::Invocation& inv) { inv.reply->resolve(prefs::to_json(prefs_get())); },
          {}}},
        {"prefs_set",
         {[](const AppHandle& h, const shell::Invocation& inv) {
              auto a = args_or_reject<bool, bool>(inv, "autoAvailable", "autostart");
              if (!a) return;
              answer(*inv.reply, prefs_set(h, std::get<0>(*a), std::get<1>(*a)));
          },
          {}}},
        {"viewer_log",
         {[](const AppHandle&, const shell::Invocation& inv) {
              auto line = arg_or_reject<std::string>(inv, "line");
              if (!line) return;
              viewer_log(*line);
              inv.reply->resolve(nullptr);
          },
          {}}},
        {"net_stop",
         {{},
          [](AppHandle h, shell::Invocation inv) -> asio::awaitable<void> {
              co_await net_stop(*h.state);
              inv.reply->resolve(nullptr);
          }}},
        {"send_key", {{}, {}, [](const shell::Invocation& inv) {
             return input_of<rc_net::InputMsg::Key, std::uint16_t, bool>(inv, "code", "down");
         }}},
        {"send_mouse", {{}, {}, [](const shell::Invocation& inv) {
             return input_of<rc_net::InputMsg::Mouse, double, double, std::string, std::string>(inv, "x", "y", "kind",
                                                                                                  "button");
         }}},
        {"send_scroll", {{}, {}, [](const shell::Invocation& inv) {
             return input_of<rc_net::InputMsg::Scroll, std::int32_t, std::int32_t>(inv, "dx", "dy");
         }}},
        {"send_text", {{}, {}, [](const shell::Invocation& inv) {
             return input_of<rc_net::InputMsg::Text, std::string>(inv, "s");
         }}},
        {"send_res", {{}, {}, [](const shell::Invocation& inv) {
             return input_of<rc_net::InputMsg::SetRes, std::uint32_t>(inv, "p");
         }}},
    };
}

const std::unordered_map<std::string, Command>& commands() {
    static const auto table = [] {
        std::unordered_map<std::string, Command> t;
        for (auto list : {core_commands(), host_commands(), viewer_commands(), device_commands(), account_commands(),
                          presence_commands()})
            for (auto& [name, c] : list) t.emplace(std::move(name), std::move(c));
        return t;
    }();
    return table;
}

}  // namespace

bool invoke_handler(const AppHandle& handle, shell::Invocation inv) {
    auto it = commands().find(inv.cmd);
    if (it == commands().end()) return false;
    const Command& c = it->second;
    if (c.run_inline) {
        c.run_inline(handle, inv);
    } else if (c.to_input) {
        auto msg = c.to_input(inv);
        if (!msg) inv.reply->reject(msg.error().message);
        else queue_input(handle, std::move(*msg), inv.reply);
    } else {
        auto reply = inv.reply;
        asio::co_spawn(handle.runtime->get_executor(), c.run_task(handle, std::move(inv)),
                       [reply](std::exception_ptr e) {
                           if (!e) return;
                           // A task that throws still answers, so the page never waits forever.
                           try {
                               std::rethrow_exception(e);
                           } catch (const std::exception& ex) {
                               reply->reject(ex.what());
                           } catch (...) {
                               reply->reject("internal error");
                           }
                       });
    }
    return true;
}

ojson engine_status(App& app) {
    ojson j;
    j["product"] = build::product;
    j["version"] = build::version;
    j["platform"] = platform::name;
    j["can_host"] = true;
    j["signal_url"] = signal_url();
    j["log_path"] = filelog::path_string();
    j["build"] = build::build_id;
    j["session_active"] = session_active(app);
    return j;
}

rc_net::Result<std::string> set_device_nickname(std::string_view name) {
    auto p = prefs::load();
    p.device_nickname = first_chars(trim(name), nickname_max_chars);
    if (auto r = prefs::save(p); !r) return fail("could not save preferences: {}", r.error().message);
    return device_name();
}

prefs::Prefs prefs_get() { return prefs::load(); }

rc_net::Result<void> prefs_set(const AppHandle& handle, bool auto_available, bool autostart) {
    auto changed = autostart ? handle.launch_at_login->enable() : handle.launch_at_login->disable();
    if (!changed) return fail("could not change launch-at-login: {}", changed.error().message);
    auto p = prefs::load();
    p.auto_available = auto_available;
    p.autostart = autostart;
    if (auto r = prefs::save(p); !r) return fail("could not save preferences: {}", r.error().message);
    return {};
}

void viewer_log(std::string_view line) {
    // A page line must stay one log line: CR and LF would let it forge others.
    std::string text = fmt::format("[viewer] {}", line);
    for (char& c : text)
        if (c == '\r' || c == '\n') c = ' ';
    filelog::write_both(text);
}

}  // namespace quorlink_desktop
