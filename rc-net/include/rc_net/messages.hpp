// The viewer-to-host data-channel message `InputMsg` and its JSON text.
//
// On the wire each message is one compact JSON object: "t" (the tag) first,
// then the variant's fields in declaration order; the optional fields of
// Stats are left out when absent. Decoding is strict about the tag and the
// field types (see decode_input) and ignores members it does not know.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "rc_net/error.hpp"

namespace rc_net {

struct InputMsg {
    struct Mouse {  // "m"
        double x = 0;            // fraction of the picture's width
        double y = 0;            // fraction of the picture's height
        std::string kind;        // "move", "drag", "down", "up"
        std::string button;      // "left", "right"
        bool operator==(const Mouse&) const = default;
    };
    struct Key {  // "k"
        std::uint16_t code = 0;  // macOS virtual key code
        bool down = false;
        bool operator==(const Key&) const = default;
    };
    struct Scroll {  // "s"
        std::int32_t dx = 0;     // whole lines
        std::int32_t dy = 0;
        bool operator==(const Scroll&) const = default;
    };
    struct Text {  // "u"
        std::string s;
        bool operator==(const Text&) const = default;
    };
    struct SetRes {  // "r"
        std::uint32_t p = 0;     // capture height asked for: 720, 1080, 1440
        bool operator==(const SetRes&) const = default;
    };
    struct Stats {  // "n", the viewer's receive report
        float fps = 0;
        std::uint32_t lost = 0;
        std::uint32_t jb = 0;                 // jitter-buffer wait per frame, ms
        std::optional<std::uint8_t> rl;       // 1 relayed, 0 direct, none unknown
        std::optional<std::uint32_t> rtt;     // ms, none without a measurement
        bool operator==(const Stats&) const = default;
    };
    struct Kf {  // "q"
        bool operator==(const Kf&) const = default;
    };

    using Value = std::variant<Mouse, Key, Scroll, Text, SetRes, Stats, Kf>;
    Value value;

    InputMsg() : value(Kf{}) {}
    template <class T>
        requires std::is_constructible_v<Value, T&&> && (!std::is_same_v<std::remove_cvref_t<T>, InputMsg>)
    InputMsg(T&& v) : value(std::forward<T>(v)) {}

    template <class T> bool is() const { return std::holds_alternative<T>(value); }
    template <class T> const T* get_if() const { return std::get_if<T>(&value); }
    template <class T> T* get_if() { return std::get_if<T>(&value); }

    // The wire tag of the held variant: "m", "k", "s", "u", "r", "n" or "q".
    std::string_view tag() const;

    bool operator==(const InputMsg&) const = default;
};

// Compact JSON text of a message; never fails. Floats are written as the
// shortest decimal that reads back to the same value at the field's width;
// a non-finite float is written as null. Bytes of a string that are not
// valid UTF-8 are written as U+FFFD so the text is always valid JSON.
std::string encode(const InputMsg& msg);

// Decodes one data-channel text message. Refused (an error) unless it is one
// JSON object whose "t" occurs once and is one of the seven tags, every
// required field of that variant occurs exactly once with a value of the
// right type and range ("rl" and "rtt" may be absent or null), and no field
// repeats. Unknown members are ignored.
Result<InputMsg> decode_input(std::string_view text);

}  // namespace rc_net
