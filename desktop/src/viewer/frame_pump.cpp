#include "viewer/frame_pump.hpp"

#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <rc_net/session.hpp>
#include <rc_net/workers.hpp>

#include "diag.hpp"
#include "filelog.hpp"
#include "viewer/decode_thread.hpp"
#include "viewer/link_task.hpp"

namespace quorlink_desktop {

namespace asio = boost::asio;

namespace {

// Ends when the decode thread has let go of the sender; each request's
// result is left to the session's picture-loss gate and log.
asio::awaitable<void> keyframe_task(KeyframeReceiver rx, std::shared_ptr<rc_net::Session> session) {
    while (co_await rx.recv()) {
        auto r = co_await session->request_keyframe();
        (void)r;
    }
}

}  // namespace

void spawn_frame_pump(asio::any_io_executor ex, std::shared_ptr<rc_net::Session> session,
                      rc_net::IncomingReceiver rx, std::shared_ptr<JpegFrameSlot> slot) {
    {
        // The page's first pull must not draw the previous session's screen.
        std::lock_guard lk(slot->mutex);
        slot->jpeg.reset();
    }
    auto [kf_tx, kf_rx] = make_keyframe_channel();
    asio::co_spawn(ex, keyframe_task(std::move(kf_rx), session), asio::detached);

    // The queue asks for a keyframe itself when it had to break the chain.
    auto queue = std::make_shared<FrameQueue>(filelog::write_both, [kf = kf_tx] { kf.try_send(KeyframeWanted{}); });
    auto [frame_tx, frame_rx] = make_frame_channel(std::move(queue));
    DecodeThreadIo io{std::move(frame_rx), std::move(kf_tx), slot, false, filelog::write_both};
    rc_net::spawn_worker([io = std::move(io)]() mutable {
        io.diag = diag_on();
        run_decode_thread(std::move(io));
    });

    LinkTaskOpts opts;
    opts.diag = diag_on();
    opts.log = filelog::write_both;
    asio::co_spawn(ex, run_link_task(std::move(frame_tx), std::move(session), std::move(rx), std::move(slot), opts),
                   asio::detached);
}

}  // namespace quorlink_desktop
