// Error results of the codec component: an error is the text the user sees.
// rc_codec stands alone (it does not depend on rc_net), so it has its own pair.
#pragma once

#include <expected>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace rc_codec {

struct Error {
    std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected<Error>(Error{std::move(message)});
}

template <class... Args>
std::unexpected<Error> fail(fmt::format_string<Args...> f, Args&&... args) {
    return std::unexpected<Error>(Error{fmt::format(f, std::forward<Args>(args)...)});
}

}  // namespace rc_codec
