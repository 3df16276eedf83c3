#include "rc_codec/convert.hpp"

#include <stdexcept>
#include <string>

#include "convert_kernels.hpp"

namespace rc_codec {

namespace detail {
const Kernels& best_kernels() {
    static const Kernels& k = avx2_kernels() ? *avx2_kernels() : portable_kernels();
    return k;
}
}  // namespace detail

namespace {

void check_input(std::span<const std::uint8_t> bgra, std::uint32_t w, std::uint32_t h,
                 std::size_t stride, const char* what) {
    std::size_t need = bgra_min_size(w, h, stride);
    if (bgra.size() < need)
        throw std::invalid_argument(fmt::format("{}: bgra too small: {} < {}", what, bgra.size(), need));
}

void check_output(std::span<std::uint8_t> out, std::size_t need, const char* what) {
    if (out.size() < need)
        throw std::invalid_argument(fmt::format("{}: output too small: {} < {}", what, out.size(), need));
}

bool dims_ok_3_4(std::uint32_t w, std::uint32_t h) { return w % 4 == 0 && h % 4 == 0; }

// Every output byte is written by the kernels, so the buffer needs no zeroing
// beyond what std::vector does.
std::vector<std::uint8_t> run(const detail::Kernel k, std::span<const std::uint8_t> bgra,
                              std::uint32_t w, std::uint32_t h, std::size_t stride, std::size_t size,
                              const char* what) {
    check_input(bgra, w, h, stride, what);
    std::vector<std::uint8_t> out(size);
    if (size > 0) k(bgra.data(), w, h, stride, out.data());
    return out;
}

}  // namespace

std::vector<std::uint8_t> bgra_to_i420(std::span<const std::uint8_t> bgra, std::uint32_t width,
                                       std::uint32_t height, std::size_t stride) {
    return run(detail::best_kernels().to_i420, bgra, width, height, stride, i420_size(width, height),
               "bgra_to_i420");
}

void bgra_to_i420_into(std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height,
                       std::size_t stride, std::span<std::uint8_t> out) {
    check_input(bgra, width, height, stride, "bgra_to_i420");
    check_output(out, i420_size(width, height), "bgra_to_i420");
    if (i420_size(width, height) > 0)
        detail::best_kernels().to_i420(bgra.data(), width, height, stride, out.data());
}

std::vector<std::uint8_t> bgra_downscale_half(std::span<const std::uint8_t> bgra, std::uint32_t width,
                                              std::uint32_t height, std::size_t stride) {
    return run(detail::best_kernels().half, bgra, width, height, stride, half_size(width, height),
               "bgra_downscale_half");
}

void bgra_downscale_half_into(std::span<const std::uint8_t> bgra, std::uint32_t width,
                              std::uint32_t height, std::size_t stride, std::span<std::uint8_t> out) {
    check_input(bgra, width, height, stride, "bgra_downscale_half");
    check_output(out, half_size(width, height), "bgra_downscale_half");
    if (half_size(width, height) > 0)
        detail::best_kernels().half(bgra.data(), width, height, stride, out.data());
}

Result<std::vector<std::uint8_t>> bgra_downscale_3_4(std::span<const std::uint8_t> bgra,
                                                     std::uint32_t width, std::uint32_t height,
                                                     std::size_t stride) {
    if (!dims_ok_3_4(width, height)) return fail("dims must be multiples of 4");
    return run(detail::best_kernels().three_quarter, bgra, width, height, stride,
               three_quarter_size(width, height), "bgra_downscale_3_4");
}

Result<void> bgra_downscale_3_4_into(std::span<const std::uint8_t> bgra, std::uint32_t width,
                                     std::uint32_t height, std::size_t stride,
                                     std::span<std::uint8_t> out) {
    if (!dims_ok_3_4(width, height)) return fail("dims must be multiples of 4");
    check_input(bgra, width, height, stride, "bgra_downscale_3_4");
    check_output(out, three_quarter_size(width, height), "bgra_downscale_3_4");
    if (three_quarter_size(width, height) > 0)
        detail::best_kernels().three_quarter(bgra.data(), width, height, stride, out.data());
    return {};
}

namespace reference {

std::vector<std::uint8_t> bgra_to_i420(std::span<const std::uint8_t> bgra, std::uint32_t width,
                                       std::uint32_t height, std::size_t stride) {
    return run(detail::scalar_kernels().to_i420, bgra, width, height, stride, i420_size(width, height),
               "bgra_to_i420");
}

std::vector<std::uint8_t> bgra_downscale_half(std::span<const std::uint8_t> bgra, std::uint32_t width,
                                              std::uint32_t height, std::size_t stride) {
    return run(detail::scalar_kernels().half, bgra, width, height, stride, half_size(width, height),
               "bgra_downscale_half");
}

Result<std::vector<std::uint8_t>> bgra_downscale_3_4(std::span<const std::uint8_t> bgra,
                                                     std::uint32_t width, std::uint32_t height,
                                                     std::size_t stride) {
    if (!dims_ok_3_4(width, height)) return fail("dims must be multiples of 4");
    return run(detail::scalar_kernels().three_quarter, bgra, width, height, stride,
               three_quarter_size(width, height), "bgra_downscale_3_4");
}

}  // namespace reference
}  // namespace rc_codec
