// VP8 real-time encoding of screen-like content with the host's settings,
// ms per frame and achieved kbps, against vpxenc (vpx-tools) run with the
// same settings on the same I420 input. Run by hand from a Release or
// RelWithDebInfo build:
//   build/codec/bench/vp8_bench [--frames 150] [--kbps 4000] [--size 1920x1080]
//                               [--cpu-used -6,-4] [--repeat 3] [--no-vpxenc]
// Ours and vpxenc run alternately, --repeat times each; the summary gives
// each one's fastest run (on a shared machine load only ever adds time).
// The I420 input is written to /tmp so that the vpxenc command lines printed
// below can be rerun by hand. PSNR (Y) is measured the same way for both:
// each output frame decoded with rc_codec::Vp8Decoder against its source.
#include <fmt/format.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "rc_codec/convert.hpp"
#include "rc_codec/vp8.hpp"
#include "screen_content.hpp"

extern char** environ;

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

struct Options {
    int frames = 150;
    std::uint32_t kbps = 4000, width = 1920, height = 1080;
    std::vector<int> cpu_used = {-6, -4};
    bool vpxenc = true;
    int repeat = 3;
};

constexpr int fps = 30;

struct Psnr {
    double sum = 0;
    int n = 0;
    double min = 99;
    void add(const Bytes& src, std::span<const std::uint8_t> dec, std::size_t luma) {
        double se = 0;
        for (std::size_t i = 0; i < luma; ++i) {
            double d = double(src[i]) - double(dec[i]);
            se += d * d;
        }
        double p = se == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 * double(luma) / se);
        sum += p, ++n, min = std::min(min, p);
    }
    double mean() const { return n ? sum / n : 0; }
};

struct Outcome {
    double ms_per_frame = 0, cpu_ms_per_frame = 0, p50 = 0, p95 = 0, max = 0, kbps = 0;
    double encoder_ms_per_frame = 0;  // vpxenc: its own timing of the encode calls
    int coded = 0, keyframes = 0;
    Psnr psnr;
};

double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * double(v.size())))];
}

Outcome encode_ours(const Options& o, const std::vector<Bytes>& frames, int cpu_used) {
    rc_codec::EncoderOpts opts{.cpu_used = cpu_used, .max_intra_bitrate_pct = 0, .fps = fps,
                               .screen_content = 0, .max_q = 0};
    auto enc = rc_codec::Vp8Encoder::with_opts(o.width, o.height, o.kbps, opts);
    if (!enc) {
        fmt::print(stderr, "{}\n", enc.error().message);
        std::exit(1);
    }
    auto dec = rc_codec::Vp8Decoder::create().value();
    Outcome out;
    std::vector<double> ms;
    std::size_t bytes = 0;
    rusage r0{}, r1{};
    double cpu_ms = 0;
    for (int t = 0; t < o.frames; ++t) {
        getrusage(RUSAGE_SELF, &r0);
        auto start = Clock::now();
        auto f = enc->encode(frames[t], t, false);  // pts in 1/fps units: one per frame
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        getrusage(RUSAGE_SELF, &r1);
        cpu_ms += (r1.ru_utime.tv_sec - r0.ru_utime.tv_sec) * 1e3 + (r1.ru_utime.tv_usec - r0.ru_utime.tv_usec) / 1e3 +
                  (r1.ru_stime.tv_sec - r0.ru_stime.tv_sec) * 1e3 + (r1.ru_stime.tv_usec - r0.ru_stime.tv_usec) / 1e3;
        if (!f) {
            fmt::print(stderr, "{}\n", f.error().message);
            std::exit(1);
        }
        if (f->data.empty()) continue;
        bytes += f->data.size();
        ++out.coded;
        out.keyframes += f->keyframe;
        auto pic = dec.decode(f->data, o.width, o.height).value();
        out.psnr.add(frames[t], pic.i420, std::size_t{o.width} * o.height);
    }
    double total = 0;
    for (double v : ms) total += v;
    out.ms_per_frame = total / o.frames;
    out.cpu_ms_per_frame = cpu_ms / o.frames;
    out.p50 = percentile(ms, 0.5), out.p95 = percentile(ms, 0.95);
    out.max = *std::max_element(ms.begin(), ms.end());
    out.kbps = bytes * 8.0 / (double(o.frames) / fps) / 1000.0;
    return out;
}

std::vector<std::string> vpxenc_args(const Options& o, int cpu_used, const std::string& in, const std::string& out) {
    return {"vpxenc", "--codec=vp8", "--rt", fmt::format("--cpu-used={}", cpu_used), "--end-usage=cbr",
            fmt::format("--target-bitrate={}", o.kbps), "--threads=1", "--lag-in-frames=0",
            "--error-resilient=1", "--drop-frame=30", "--min-q=2", "--max-q=63", "--buf-sz=600",
            "--buf-initial-sz=300", "--buf-optimal-sz=400", "--static-thresh=1", "--fps=30/1",
            "--timebase=1/30", "-w", std::to_string(o.width), "-h", std::to_string(o.height), "--i420", "--ivf",
            fmt::format("--limit={}", o.frames), "-o", out, in};
}

// Runs vpxenc, timing its whole run (which also starts the process, reads the
// .yuv file and writes the .ivf) and reading its own timing of the encode
// calls from its status line.
Outcome encode_vpxenc(const Options& o, const std::vector<Bytes>& frames, int cpu_used, const std::string& yuv) {
    const std::string ivf = fmt::format("/tmp/ql_vp8_bench_vpxenc_cpu{}.ivf", cpu_used);
    const std::string log = fmt::format("/tmp/ql_vp8_bench_vpxenc_cpu{}.log", cpu_used);
    auto args = vpxenc_args(o, cpu_used, yuv, ivf);
    std::string line;
    for (auto& a : args) line += a + " ";
    static std::map<int, bool> shown;
    if (!shown[cpu_used]) fmt::print("  $ {}\n", line);
    shown[cpu_used] = true;

    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid;
    auto start = Clock::now();
    if (posix_spawnp(&pid, "vpxenc", &fa, nullptr, argv.data(), environ) != 0) {
        fmt::print(stderr, "cannot start vpxenc (package vpx-tools)\n");
        std::exit(1);
    }
    int status = 0;
    rusage ru{};
    wait4(pid, &status, 0, &ru);
    double wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    posix_spawn_file_actions_destroy(&fa);
    Outcome out;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fmt::print(stderr, "vpxenc failed, see {}\n", log);
        std::exit(1);
    }

    // vpxenc's own closing status line times its encode calls alone:
    // "... 917164B 122288b/f 3668656b/s  667699 us (89.86 fps)".
    {
        std::ifstream lf(log);
        std::string text((std::istreambuf_iterator<char>(lf)), std::istreambuf_iterator<char>());
        auto at = text.rfind(" us (");
        if (at != std::string::npos) {
            auto from = text.find_last_not_of("0123456789", at - 1);
            if (from != std::string::npos) out.encoder_ms_per_frame = std::stod(text.substr(from + 1, at - from - 1)) / 1e3 / o.frames;
        }
    }

    // IVF: 32-byte file header, then per frame a 12-byte header (size, pts).
    std::ifstream f(ivf, std::ios::binary);
    Bytes data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto dec = rc_codec::Vp8Decoder::create().value();
    std::size_t bytes = 0;
    for (std::size_t p = 32; p + 12 <= data.size();) {
        std::uint32_t sz;
        std::int64_t pts;
        std::memcpy(&sz, &data[p], 4);
        std::memcpy(&pts, &data[p + 4], 8);
        p += 12;
        if (p + sz > data.size()) break;
        std::span<const std::uint8_t> frame(&data[p], sz);
        p += sz;
        bytes += sz;
        ++out.coded;
        out.keyframes += (frame[0] & 1) == 0;
        auto pic = dec.decode(frame, o.width, o.height);
        if (pic && pts >= 0 && pts < o.frames) out.psnr.add(frames[pts], pic->i420, std::size_t{o.width} * o.height);
    }
    out.ms_per_frame = wall_ms / o.frames;
    out.cpu_ms_per_frame = ((ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
                            (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3) / o.frames;
    out.kbps = bytes * 8.0 / (double(o.frames) / fps) / 1000.0;
    return out;
}

void print_row(const char* who, int cpu_used, const Outcome& r, int frames) {
    fmt::print("  {:<7} cpu_used {:>3}: {:6.2f} ms/frame (cpu {:6.2f}", who, cpu_used, r.ms_per_frame, r.cpu_ms_per_frame);
    if (r.p50 > 0) fmt::print(", p50 {:.2f} p95 {:.2f} max {:.2f}", r.p50, r.p95, r.max);
    if (r.encoder_ms_per_frame > 0) fmt::print(", encode calls alone {:.2f}", r.encoder_ms_per_frame);
    fmt::print(")  {:7.0f} kbps  {}/{} frames coded, {} key  PSNR-Y mean {:.2f} min {:.2f} dB\n", r.kbps, r.coded,
               frames, r.keyframes, r.psnr.mean(), r.psnr.min);
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                fmt::print(stderr, "{} needs a value\n", a);
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--frames") o.frames = std::stoi(next());
        else if (a == "--kbps") o.kbps = static_cast<std::uint32_t>(std::stoul(next()));
        else if (a == "--size") {
            std::string s = next();
            if (std::sscanf(s.c_str(), "%ux%u", &o.width, &o.height) != 2) std::exit(2);
        } else if (a == "--cpu-used") {
            o.cpu_used.clear();
            std::stringstream ss(next());
            for (std::string v; std::getline(ss, v, ',');) o.cpu_used.push_back(std::stoi(v));
        } else if (a == "--repeat") o.repeat = std::max(1, std::stoi(next()));
        else if (a == "--no-vpxenc") o.vpxenc = false;
        else {
            fmt::print(stderr, "usage: vp8_bench [--frames N] [--kbps K] [--size WxH] [--cpu-used A,B] [--repeat R] [--no-vpxenc]\n");
            std::exit(2);
        }
    }
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    fmt::print("VP8 {}x{} at {} kbps, {} fps time base, {} frames of synthetic screen content\n", o.width, o.height,
               o.kbps, fps, o.frames);

    std::vector<Bytes> frames;
    const std::string yuv = fmt::format("/tmp/ql_vp8_bench_{}x{}.yuv", o.width, o.height);
    {
        std::ofstream f(yuv, std::ios::binary);
        for (int t = 0; t < o.frames; ++t) {
            frames.push_back(rc_codec::bgra_to_i420(rc_codec::testing::screen_frame(o.width, o.height, t), o.width,
                                                    o.height, 4 * o.width));
            f.write(reinterpret_cast<const char*>(frames.back().data()), static_cast<std::streamsize>(frames.back().size()));
        }
    }
    fmt::print("  input: {}\n", yuv);

    auto fastest = [](const std::vector<Outcome>& v) {
        return *std::min_element(v.begin(), v.end(), [](auto& a, auto& b) { return a.ms_per_frame < b.ms_per_frame; });
    };
    std::vector<std::pair<int, std::pair<Outcome, Outcome>>> summary;
    for (int cpu : o.cpu_used) {
        std::vector<Outcome> ours, theirs;
        for (int r = 0; r < o.repeat; ++r) {
            ours.push_back(encode_ours(o, frames, cpu));
            print_row("ours", cpu, ours.back(), o.frames);
            if (o.vpxenc) {
                theirs.push_back(encode_vpxenc(o, frames, cpu, yuv));
                print_row("vpxenc", cpu, theirs.back(), o.frames);
            }
        }
        summary.push_back({cpu, {fastest(ours), o.vpxenc ? fastest(theirs) : Outcome{}}});
    }
    fmt::print("summary (fastest runs):\n");
    for (auto& [cpu, rows] : summary) {
        print_row("ours", cpu, rows.first, o.frames);
        if (o.vpxenc) print_row("vpxenc", cpu, rows.second, o.frames);
    }
    return 0;
}
