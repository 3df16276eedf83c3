// Pure functions on raw RTP and RTCP bytes (RFC 3550, RFC 8285 header
// extensions, RFC 4585 PLI), so that the glue can run them on a mapped
// GstBuffer and the logic above is tested without GStreamer. Nothing here
// allocates except where a new packet is returned.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rc_net {

// One negotiated header extension of a stream: the id of its a=extmap line
// and its URI.
struct HeaderExt {
    std::uint8_t id = 0;
    std::string uri;
};

// Header-extension profiles of RFC 8285.
inline constexpr std::uint16_t ext_profile_one_byte = 0xBEDE;
inline constexpr std::uint16_t ext_profile_two_byte_mask = 0xFFF0;  // 0x100X
inline constexpr std::uint16_t ext_profile_two_byte = 0x1000;

// A parsed view into an RTP packet; spans point into the caller's bytes.
struct RtpView {
    bool marker = false;
    std::uint8_t payload_type = 0;
    std::uint16_t seq = 0;
    std::uint32_t timestamp = 0;
    std::uint32_t ssrc = 0;
    std::size_t header_size = 0;       // fixed header + CSRCs + extension block
    bool has_extension = false;
    std::uint16_t ext_profile = 0;
    std::span<const std::uint8_t> ext_data;  // extension block body (after its 4-byte header)
    std::span<const std::uint8_t> payload;   // without padding
    std::size_t padding = 0;
};

// None when the bytes are not a well-formed RTP packet (version 2, lengths
// that fit, valid padding count).
std::optional<RtpView> parse_rtp(std::span<const std::uint8_t> packet);

// The payload of header extension `id` in the packet (one-byte or two-byte
// profile); none when absent or the packet is malformed.
std::optional<std::span<const std::uint8_t>> find_header_ext(std::span<const std::uint8_t> packet,
                                                              std::uint8_t id);
// The same on a packet parsed already.
std::optional<std::span<const std::uint8_t>> find_header_ext(const RtpView& packet, std::uint8_t id);

// The transport-wide sequence number carried under extension `id`: the first
// two bytes of its payload, big-endian. None when missing or shorter than 2.
std::optional<std::uint16_t> read_twcc_seq(std::span<const std::uint8_t> packet, std::uint8_t id);

// A copy of the packet with one-byte-profile element `id` set to `data`
// (added, or replacing an element with the same id). None when that cannot be
// done: a malformed packet, an id outside 1..14, data of 0 or more than 16
// bytes, or a packet whose extension block uses the two-byte profile or
// another profile. The caller then sends the original.
std::optional<std::vector<std::uint8_t>> with_one_byte_ext(std::span<const std::uint8_t> packet,
                                                            std::uint8_t id,
                                                            std::span<const std::uint8_t> data);

// RTCP payload-specific feedback, picture-loss indication (PT 206, FMT 1),
// 12 bytes, no FCI.
std::array<std::uint8_t, 12> make_pli(std::uint32_t sender_ssrc, std::uint32_t media_ssrc);

// The extmap entries (id and URI) of the first video media section of an SDP
// text; used to learn the ids a peer actually negotiated.
std::vector<HeaderExt> video_extmaps_from_sdp(std::string_view sdp);

// The id in `exts` whose URI equals `uri` byte for byte (the last match), or 0.
std::uint8_t find_ext_id(std::span<const HeaderExt> exts, std::string_view uri);

}  // namespace rc_net
