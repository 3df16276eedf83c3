// The dispatcher's command entries and the argument helpers every command
// table uses. Each part of the program lists its own commands; the
// dispatcher joins the lists.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <rc_net/error.hpp>
#include <rc_net/messages.hpp>

#include "app.hpp"
#include "shell/shell.hpp"

namespace quorlink_desktop {

using InlineFn = std::function<void(const AppHandle&, const shell::Invocation&)>;
using TaskFn = std::function<boost::asio::awaitable<void>(AppHandle, shell::Invocation)>;
using InputFn = std::function<rc_net::Result<rc_net::InputMsg>(const shell::Invocation&)>;

struct Command {
    InlineFn run_inline;    // answered inside the call
    TaskFn run_task;        // started as a task on the runtime
    InputFn to_input = {};  // message built inside the call, sent on the input queue
};

using CommandList = std::vector<std::pair<std::string, Command>>;

// The host's and the viewer's commands.
CommandList host_commands();
CommandList viewer_commands();

// Argument extraction: the page sends each parameter under its camel-case key.
template <class T>
inline rc_net::Result<T> arg(const shell::Invocation& inv, std::string_view key) {
    auto invalid = [&](std::string_view why) {
        return rc_net::fail("invalid args `{}` for command `{}`: {}", key, inv.cmd, why);
    };
    if (!inv.args.is_object() || !inv.args.contains(key))
        return invalid(fmt::format("command {} missing required key {}", inv.cmd, key));
    const nlohmann::json& v = inv.args.at(std::string(key));
    auto wrong = [&](std::string_view want) { return invalid(fmt::format("type must be {}, but is {}", want, v.type_name())); };
    if constexpr (std::same_as<T, bool>) {
        if (!v.is_boolean()) return wrong("boolean");
        return v.get<bool>();
    } else if constexpr (std::same_as<T, std::string>) {
        if (!v.is_string()) return wrong("string");
        return v.get<std::string>();
    } else if constexpr (std::floating_point<T>) {
        if (!v.is_number()) return wrong("number");
        return v.get<T>();
    } else if constexpr (std::integral<T>) {
        if (!v.is_number_integer()) return wrong("integer");
        // Out-of-range values are refused, not wrapped.
        if (v.is_number_unsigned()) {
            auto u = v.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
                return invalid(fmt::format("integer {} out of range", u));
            return static_cast<T>(u);
        }
        auto i = v.get<std::int64_t>();
        if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            (i > 0 && static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())))
            return invalid(fmt::format("integer {} out of range", i));
        return static_cast<T>(i);
    } else {
        static_assert(sizeof(T) == 0, "unsupported argument type");
    }
}

// The named arguments, in order; the first that fails is the error.
template <class... T, class... K>
rc_net::Result<std::tuple<T...>> args(const shell::Invocation& inv, K... keys) {
    static_assert(sizeof...(T) == sizeof...(K), "one key for each argument");
    std::optional<rc_net::Error> bad;
    auto take = [&]<class U>(std::string_view key) -> U {
        if (bad) return U{};
        auto v = arg<U>(inv, key);
        if (!v) {
            bad = v.error();
            return U{};
        }
        return std::move(*v);
    };
    // A braced list runs the takes left to right.
    std::tuple<T...> out{take.template operator()<T>(keys)...};
    if (bad) return std::unexpected(*bad);
    return out;
}

// A command's preamble: the arguments, or none once the call is answered
// with the first one that fails.
template <class T>
std::optional<T> arg_or_reject(const shell::Invocation& inv, std::string_view key) {
    auto v = arg<T>(inv, key);
    if (!v) {
        inv.reply->reject(v.error().message);
        return std::nullopt;
    }
    return std::move(*v);
}
template <class... T, class... K>
std::optional<std::tuple<T...>> args_or_reject(const shell::Invocation& inv, K... keys) {
    auto v = args<T...>(inv, keys...);
    if (!v) {
        inv.reply->reject(v.error().message);
        return std::nullopt;
    }
    return std::move(*v);
}

inline void answer(shell::Reply& r, const rc_net::Result<void>& res) {
    if (res) r.resolve(nullptr);
    else r.reject(res.error().message);
}

// A task's answer: the value, or the error's message.
template <class T>
void answer(shell::Reply& r, const rc_net::Result<T>& res) {
    if (res) r.resolve(*res);
    else r.reject(res.error().message);
}

}  // namespace quorlink_desktop
