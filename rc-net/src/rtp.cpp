#include "rc_net/rtp.hpp"

#include <algorithm>
#include <charconv>

namespace rc_net {

namespace {
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
           (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}
void put_be16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
void put_be32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

struct OneByteElement {
    std::uint8_t id;
    std::span<const std::uint8_t> data;
};

// Elements of a one-byte-profile block; none when the block is malformed.
std::optional<std::vector<OneByteElement>> one_byte_elements(std::span<const std::uint8_t> body) {
    std::vector<OneByteElement> out;
    std::size_t i = 0;
    while (i < body.size()) {
        const std::uint8_t b = body[i];
        if (b == 0) {  // padding between elements
            ++i;
            continue;
        }
        const std::uint8_t id = b >> 4;
        if (id == 15) break;  // reserved: stop reading the block
        const std::size_t len = (b & 15u) + 1u;
        if (i + 1 + len > body.size()) return std::nullopt;
        out.push_back({id, body.subspan(i + 1, len)});
        i += 1 + len;
    }
    return out;
}
}  // namespace

std::optional<RtpView> parse_rtp(std::span<const std::uint8_t> p) {
    if (p.size() < 12) return std::nullopt;
    if ((p[0] >> 6) != 2) return std::nullopt;
    RtpView v;
    const bool padding = p[0] & 0x20;
    v.has_extension = p[0] & 0x10;
    const std::size_t cc = p[0] & 0x0F;
    v.marker = p[1] & 0x80;
    v.payload_type = p[1] & 0x7F;
    v.seq = be16(&p[2]);
    v.timestamp = be32(&p[4]);
    v.ssrc = be32(&p[8]);
    std::size_t off = 12 + 4 * cc;
    if (off > p.size()) return std::nullopt;
    if (v.has_extension) {
        if (off + 4 > p.size()) return std::nullopt;
        v.ext_profile = be16(&p[off]);
        const std::size_t len = 4u * be16(&p[off + 2]);
        if (off + 4 + len > p.size()) return std::nullopt;
        v.ext_data = p.subspan(off + 4, len);
        off += 4 + len;
    }
    v.header_size = off;
    std::size_t end = p.size();
    if (padding) {
        if (end == off) return std::nullopt;
        const std::size_t pad = p[end - 1];
        if (pad == 0 || pad > end - off) return std::nullopt;
        v.padding = pad;
        end -= pad;
    }
    v.payload = p.subspan(off, end - off);
    return v;
}

std::optional<std::span<const std::uint8_t>> find_header_ext(std::span<const std::uint8_t> packet,
                                                              std::uint8_t id) {
    auto v = parse_rtp(packet);
    if (!v) return std::nullopt;
    return find_header_ext(*v, id);
}

std::optional<std::span<const std::uint8_t>> find_header_ext(const RtpView& rtp, std::uint8_t id) {
    const RtpView* v = &rtp;
    if (!v->has_extension || id == 0) return std::nullopt;
    const auto body = v->ext_data;
    if (v->ext_profile == ext_profile_one_byte) {
        auto els = one_byte_elements(body);
        if (!els) return std::nullopt;
        for (auto& e : *els)
            if (e.id == id) return e.data;
        return std::nullopt;
    }
    if ((v->ext_profile & ext_profile_two_byte_mask) == ext_profile_two_byte) {
        std::size_t i = 0;
        while (i < body.size()) {
            if (body[i] == 0) {
                ++i;
                continue;
            }
            if (i + 2 > body.size()) return std::nullopt;
            const std::uint8_t eid = body[i];
            const std::size_t len = body[i + 1];
            if (i + 2 + len > body.size()) return std::nullopt;
            if (eid == id) return body.subspan(i + 2, len);
            i += 2 + len;
        }
    }
    return std::nullopt;
}

std::optional<std::uint16_t> read_twcc_seq(std::span<const std::uint8_t> packet, std::uint8_t id) {
    auto d = find_header_ext(packet, id);
    if (!d || d->size() < 2) return std::nullopt;
    return be16(d->data());
}

std::optional<std::vector<std::uint8_t>> with_one_byte_ext(std::span<const std::uint8_t> packet,
                                                            std::uint8_t id,
                                                            std::span<const std::uint8_t> data) {
    if (id < 1 || id > 14 || data.empty() || data.size() > 16) return std::nullopt;
    auto v = parse_rtp(packet);
    if (!v) return std::nullopt;
    std::vector<OneByteElement> els;
    if (v->has_extension) {
        if (v->ext_profile != ext_profile_one_byte) return std::nullopt;
        auto parsed = one_byte_elements(v->ext_data);
        if (!parsed) return std::nullopt;
        els = std::move(*parsed);
    }
    std::vector<std::uint8_t> block;
    bool replaced = false;
    for (auto& e : els) {
        const auto d = e.id == id ? data : e.data;
        replaced |= e.id == id;
        block.push_back(static_cast<std::uint8_t>((e.id << 4) | (d.size() - 1)));
        block.insert(block.end(), d.begin(), d.end());
    }
    if (!replaced) {
        block.push_back(static_cast<std::uint8_t>((id << 4) | (data.size() - 1)));
        block.insert(block.end(), data.begin(), data.end());
    }
    while (block.size() % 4) block.push_back(0);
    if (block.size() / 4 > 0xFFFF) return std::nullopt;

    const std::size_t fixed = 12 + 4 * static_cast<std::size_t>(packet[0] & 0x0F);
    std::vector<std::uint8_t> out;
    out.reserve(fixed + 4 + block.size() + (packet.size() - v->header_size));
    out.insert(out.end(), packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(fixed));
    out[0] |= 0x10;
    out.resize(fixed + 4);
    put_be16(&out[fixed], ext_profile_one_byte);
    put_be16(&out[fixed + 2], static_cast<std::uint16_t>(block.size() / 4));
    out.insert(out.end(), block.begin(), block.end());
    // Payload and padding as they were.
    out.insert(out.end(), packet.begin() + static_cast<std::ptrdiff_t>(v->header_size), packet.end());
    return out;
}

std::array<std::uint8_t, 12> make_pli(std::uint32_t sender_ssrc, std::uint32_t media_ssrc) {
    std::array<std::uint8_t, 12> p{};
    p[0] = 0x80 | 1;  // V=2, FMT=1 (PLI)
    p[1] = 206;       // PSFB
    put_be16(&p[2], 2);  // length in 32-bit words minus one
    put_be32(&p[4], sender_ssrc);
    put_be32(&p[8], media_ssrc);
    return p;
}

std::vector<HeaderExt> video_extmaps_from_sdp(std::string_view sdp) {
    std::vector<HeaderExt> out;
    bool in_video = true, seen_video = false;  // session-level extmaps count too
    while (!sdp.empty()) {
        auto nl = sdp.find('\n');
        std::string_view line = sdp.substr(0, nl);
        sdp = nl == std::string_view::npos ? std::string_view{} : sdp.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.starts_with("m=")) {
            if (seen_video) break;
            in_video = line.starts_with("m=video");
            seen_video = in_video;
            continue;
        }
        if (!in_video || !line.starts_with("a=extmap:")) continue;
        line.remove_prefix(9);
        unsigned id = 0;
        auto r = std::from_chars(line.data(), line.data() + line.size(), id);
        if (r.ec != std::errc{} || id == 0 || id > 255) continue;
        std::string_view rest(r.ptr, static_cast<std::size_t>(line.data() + line.size() - r.ptr));
        if (rest.starts_with('/')) {  // direction
            auto sp = rest.find(' ');
            rest = sp == std::string_view::npos ? std::string_view{} : rest.substr(sp);
        }
        while (rest.starts_with(' ')) rest.remove_prefix(1);
        auto sp = rest.find(' ');
        std::string_view uri = rest.substr(0, sp);
        if (uri.empty()) continue;
        out.push_back(HeaderExt{static_cast<std::uint8_t>(id), std::string(uri)});
    }
    return out;
}

std::uint8_t find_ext_id(std::span<const HeaderExt> exts, std::string_view uri) {
    std::uint8_t id = 0;
    for (const auto& e : exts)
        if (e.uri == uri) id = e.id;
    return id;
}

}  // namespace rc_net
