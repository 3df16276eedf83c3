// What the encode loop and rate control need of each other: the figures the
// loop hands a controller once per tick, the decision it gets back, the
// controller's interface and the factory for RC_CC's choice. Rate control
// includes nothing of the loop; the loop includes this and the caps.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <rc_net/cc.hpp>
#include <rc_net/channel.hpp>

#include "host/encode_policy.hpp"
#include "host/host_log.hpp"
#include "host/rate/caps.hpp"
#include "host/viewer_report.hpp"

namespace quorlink_desktop::gcc {
class DelayController;
}

namespace quorlink_desktop::host {

// The host report channel: "cc" and "abr" reports, queued without waiting.
using ReportSender = rc_net::Sender<std::string>;

enum class CcKind { delay_based, loss_based };
// "abr" or "ABR", untrimmed, selects the loss-based controller.
CcKind parse_cc(std::optional<std::string_view> value);
// The same, read from the environment now.
CcKind cc_setting();

struct RateInputs {
    std::uint64_t ms = 0;         // since the encode thread started
    std::uint32_t cap_kbps = 0;   // of the last encoded picture (> 0)
    std::uint64_t frames = 0;     // submitted to the encoder so far
    std::optional<std::int32_t> last_qp;
    rc_net::cc::FeedbackSink* feedback = nullptr;  // may be null
    const ViewerReport* report = nullptr;          // may be null: no reports
    std::uint64_t delivered = 0;  // pictures the current capture source delivered
    double cost_avg_ms = 0;       // per encoded frame
    Size last_size;               // of the last encoded frame
    std::uint32_t fps = 30;
    std::uint32_t refine_steps = 0;  // of an open idle-refinement window
    // When the first frame was handed to the video channel (ms since the
    // encode thread started); none before.
    std::optional<std::uint64_t> first_sent_ms;
    const LogFn* log = nullptr;                    // may be null
    const ReportSender* reports = nullptr;         // may be null
};

struct RateDecision {
    std::uint32_t rate_kbps = 0;  // 0: no decision yet, the encoder runs at the start rate
    std::uint32_t divisor = 1;    // 2: every other tick takes a frame
    // Idle refinement may run; false after a capture (re)start until the
    // next delay-based decision.
    bool refine_allowed = false;
    // What the link was seen to carry (delay-based only); 0 when unknown.
    std::uint32_t link_kbps = 0;
};

// A rate controller. The loop asks it for the cap of every new picture, lets
// it decide once per tick once a cap exists, and tells it of every frame
// submitted to the encoder. Used on the encode thread only.
class RateControl {
public:
    virtual ~RateControl() = default;
    virtual std::uint32_t cap_kbps(Size out, std::uint32_t capture_height) = 0;
    // The encoder's target before the first decision.
    virtual std::uint32_t start_kbps(std::uint32_t cap_kbps) { return cap_kbps; }
    virtual void tick(const RateInputs& in, RateDecision& decision) = 0;
    virtual void frame_submitted() {}
    // A new capture source, whose delivered count starts at `delivered`.
    virtual void capture_restarted(std::uint64_t /*delivered*/) {}
    // The viewer's link changed between relay and direct.
    virtual void set_relay(bool /*relay*/) {}
    // The delay-based controller while it is the one in use, for idle
    // refinement (its incoming rate, its rate, adoption); else null.
    virtual gcc::DelayController* delay_based() { return nullptr; }
};

// The encoder runs at the picture's cap. For tests that want no controller.
class FixedRate final : public RateControl {
public:
    std::uint32_t cap_kbps(Size out, std::uint32_t) override {
        return pixel_cap_kbps(std::uint64_t{out.width} * out.height);
    }
    void tick(const RateInputs&, RateDecision&) override {}
};

// The controller for RC_CC's choice.
std::unique_ptr<RateControl> make_rate_control(CcKind kind);

}  // namespace quorlink_desktop::host
