// BGRA -> I420 and the two downscalers, ms per frame, against a plain memcpy
// of the BGRA frame (the floor: the frame has to be read once) and libyuv.
// Run by hand from a Release or RelWithDebInfo build:
//   build/codec/bench/convert_bench --benchmark_repetitions=5
//       --benchmark_report_aggregates_only=true [--benchmark_filter=...]
// On a shared machine read the "min" rows: load only ever adds time.
// "cold" rows cycle through enough distinct frames to miss the caches, as
// frames fresh from capture do; "warm" rows reuse one frame.
#include <benchmark/benchmark.h>
#include <libyuv.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "convert_kernels.hpp"
#include "rc_codec/convert.hpp"
#include "screen_content.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Frames {
    std::uint32_t w, h;
    std::vector<Bytes> bgra;
    Bytes out;  // large enough for any result
    std::size_t next = 0;

    Frames(std::uint32_t w_, std::uint32_t h_, bool cold) : w(w_), h(h_) {
        // 96 MiB of frames spill any cache of this class of machine.
        const std::size_t count = cold ? std::max<std::size_t>(2, (96u << 20) / (std::size_t{w} * h * 4)) : 1;
        Bytes base = rc_codec::testing::screen_frame(w, h, 0);
        for (std::size_t i = 0; i < count; ++i) {
            bgra.push_back(base);
            bgra.back()[i * 4] ^= 1;  // distinct pages, same content
        }
        out.assign(std::size_t{w} * h * 4, 0);
    }
    const Bytes& take() {
        const Bytes& f = bgra[next];
        next = (next + 1) % bgra.size();
        return f;
    }
};

template <class Fn>
void run(benchmark::State& state, Fn fn) {
    Frames f(static_cast<std::uint32_t>(state.range(0)), static_cast<std::uint32_t>(state.range(1)),
             state.range(2) != 0);
    for (auto _ : state) {
        const Bytes& in = f.take();
        fn(f, in);
        benchmark::DoNotOptimize(f.out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * f.w * f.h * 4);
}

void BM_memcpy_bgra(benchmark::State& state) {
    run(state, [](Frames& f, const Bytes& in) { std::memcpy(f.out.data(), in.data(), in.size()); });
}

void BM_i420_ours(benchmark::State& state) {
    run(state, [](Frames& f, const Bytes& in) { rc_codec::bgra_to_i420_into(in, f.w, f.h, 4 * f.w, f.out); });
}

void BM_i420_ours_allocating(benchmark::State& state) {
    run(state, [](Frames& f, const Bytes& in) {
        auto v = rc_codec::bgra_to_i420(in, f.w, f.h, 4 * f.w);
        benchmark::DoNotOptimize(v.data());
    });
}

void BM_i420_portable(benchmark::State& state) {
    run(state, [](Frames& f, const Bytes& in) {
        rc_codec::detail::portable_kernels().to_i420(in.data(), f.w, f.h, 4 * f.w, f.out.data());
    });
}

void BM_i420_scalar_reference(benchmark::State& state) {
    run(state, [](Frames& f, const Bytes& in) {
        rc_codec::detail::scalar_kernels().to_i420(in.data(), f.w, f.h, 4 * f.w, f.out.data());
    });
}

// libyuv's "ARGB" is our BGRA byte order. ARGBToI420 is limited range and
// ARGBToJ420 full range; neither matches our bytes, they are only yardsticks.
void yuv_planes(Frames& f, std::uint8_t*& y, std::uint8_t*& u, std::uint8_t*& v) {
    y = f.out.data();
    u = y + std::size_t{f.w} * f.h;
    v = u + std::size_t{(f.w + 1) / 2} * ((f.h + 1) / 2);
}

void BM_i420_libyuv_ARGBToI420(benchmark::State& state) {
    run(state, [](Frames& f, const Bytes& in) {
        std::uint8_t *y, *u, *v;
        yuv_planes(f, y, u, v);
        int cw = static_cast<int>((f.w + 1) / 2), w = static_cast<int>(f.w), h = static_cast<int>(f.h);
        libyuv::ARGBToI420(in.data(), 4 * w, y, w, u, cw, v, cw, w, h);
    });
}

void BM_i420_libyuv_ARGBToJ420(benchmark::State& state) {
    run(state, [](Frames& f, const Bytes& in) {
        std::uint8_t *y, *u, *v;
        yuv_planes(f, y, u, v);
        int cw = static_cast<int>((f.w + 1) / 2), w = static_cast<int>(f.w), h = static_cast<int>(f.h);
        libyuv::ARGBToJ420(in.data(), 4 * w, y, w, u, cw, v, cw, w, h);
    });
}

void BM_half_ours(benchmark::State& state) {
    run(state, [](Frames& f, const Bytes& in) { rc_codec::bgra_downscale_half_into(in, f.w, f.h, 4 * f.w, f.out); });
}

void BM_half_scalar_reference(benchmark::State& state) {
    run(state, [](Frames& f, const Bytes& in) {
        rc_codec::detail::scalar_kernels().half(in.data(), f.w, f.h, 4 * f.w, f.out.data());
    });
}

void BM_half_libyuv_ARGBScale_box(benchmark::State& state) {
    run(state, [](Frames& f, const Bytes& in) {
        int w = static_cast<int>(f.w), h = static_cast<int>(f.h);
        libyuv::ARGBScale(in.data(), 4 * w, w, h, f.out.data(), 2 * w, w / 2, h / 2, libyuv::kFilterBox);
    });
}

void BM_3_4_ours(benchmark::State& state) {
    run(state, [](Frames& f, const Bytes& in) {
        (void)rc_codec::bgra_downscale_3_4_into(in, f.w, f.h, 4 * f.w, f.out);
    });
}

void BM_3_4_scalar_reference(benchmark::State& state) {
    run(state, [](Frames& f, const Bytes& in) {
        rc_codec::detail::scalar_kernels().three_quarter(in.data(), f.w, f.h, 4 * f.w, f.out.data());
    });
}

void BM_3_4_libyuv_ARGBScale_bilinear(benchmark::State& state) {
    run(state, [](Frames& f, const Bytes& in) {
        int w = static_cast<int>(f.w), h = static_cast<int>(f.h);
        libyuv::ARGBScale(in.data(), 4 * w, w, h, f.out.data(), 3 * w, w * 3 / 4, h * 3 / 4,
                          libyuv::kFilterBilinear);
    });
}

double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// {width, height, cold}
void conversion_sizes(benchmark::internal::Benchmark* b) {
    for (long cold : {1, 0}) b->Args({1920, 1080, cold})->Args({2560, 1440, cold});
    b->ArgNames({"w", "h", "cold"})->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);
}
void scaler_sizes(benchmark::internal::Benchmark* b) {
    for (long cold : {1, 0}) b->Args({2560, 1440, cold});
    b->ArgNames({"w", "h", "cold"})->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);
}

}  // namespace

BENCHMARK(BM_memcpy_bgra)->Apply(conversion_sizes);
BENCHMARK(BM_i420_ours)->Apply(conversion_sizes);
BENCHMARK(BM_i420_ours_allocating)->Apply(conversion_sizes);
BENCHMARK(BM_i420_portable)->Apply(conversion_sizes);
BENCHMARK(BM_i420_scalar_reference)->Apply(conversion_sizes);
BENCHMARK(BM_i420_libyuv_ARGBToI420)->Apply(conversion_sizes);
BENCHMARK(BM_i420_libyuv_ARGBToJ420)->Apply(conversion_sizes);
BENCHMARK(BM_half_ours)->Apply(scaler_sizes);
BENCHMARK(BM_half_scalar_reference)->Apply(scaler_sizes);
BENCHMARK(BM_half_libyuv_ARGBScale_box)->Apply(scaler_sizes);
BENCHMARK(BM_3_4_ours)->Apply(scaler_sizes);
BENCHMARK(BM_3_4_scalar_reference)->Apply(scaler_sizes);
BENCHMARK(BM_3_4_libyuv_ARGBScale_bilinear)->Apply(scaler_sizes);

BENCHMARK_MAIN();
