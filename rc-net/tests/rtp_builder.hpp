// Hand-built RTP packets for the tests.
#pragma once

#include <cstdint>
#include <vector>

namespace rc_test {

using Bytes = std::vector<std::uint8_t>;

struct Rtp {
    std::uint16_t seq = 0;
    std::uint32_t ts = 0;
    bool marker = false;
    std::uint8_t pt = 96;
    std::uint32_t ssrc = 0x11223344;
    std::vector<std::uint32_t> csrcs;
    // Extension block: profile and body (a multiple of 4 bytes), or none.
    bool ext = false;
    std::uint16_t profile = 0xBEDE;
    Bytes ext_body;
    Bytes payload;
    std::uint8_t padding = 0;

    Bytes bytes() const {
        Bytes b;
        b.push_back(static_cast<std::uint8_t>(0x80 | (padding ? 0x20 : 0) | (ext ? 0x10 : 0) | csrcs.size()));
        b.push_back(static_cast<std::uint8_t>((marker ? 0x80 : 0) | pt));
        b.push_back(static_cast<std::uint8_t>(seq >> 8));
        b.push_back(static_cast<std::uint8_t>(seq));
        for (int i = 3; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(ts >> (8 * i)));
        for (int i = 3; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(ssrc >> (8 * i)));
        for (auto c : csrcs)
            for (int i = 3; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(c >> (8 * i)));
        if (ext) {
            b.push_back(static_cast<std::uint8_t>(profile >> 8));
            b.push_back(static_cast<std::uint8_t>(profile));
            b.push_back(static_cast<std::uint8_t>((ext_body.size() / 4) >> 8));
            b.push_back(static_cast<std::uint8_t>(ext_body.size() / 4));
            b.insert(b.end(), ext_body.begin(), ext_body.end());
        }
        b.insert(b.end(), payload.begin(), payload.end());
        if (padding) {
            b.insert(b.end(), padding - 1, 0);
            b.push_back(padding);
        }
        return b;
    }
};

// A one-byte-profile element: id, then its data.
inline Bytes one_byte_el(std::uint8_t id, const Bytes& data) {
    Bytes b{static_cast<std::uint8_t>((id << 4) | (data.size() - 1))};
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

inline Bytes padded4(Bytes b) {
    while (b.size() % 4) b.push_back(0);
    return b;
}

}  // namespace rc_test
