// A capture thread run by a test: started with fresh shared state, stopped
// and joined when the object goes.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/capture/frame_source.hpp"

namespace quorlink_desktop::test {

struct RunningCapture {
    host::CaptureArgs args;
    std::shared_ptr<std::mutex> log_mu = std::make_shared<std::mutex>();
    std::shared_ptr<std::vector<std::string>> log_lines = std::make_shared<std::vector<std::string>>();
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);

    RunningCapture(std::uint32_t height, std::uint32_t fps) {
        args.slot = std::make_shared<host::FrameSlot>();
        args.stop = std::make_shared<std::atomic<bool>>(false);
        args.host_gen = std::make_shared<std::atomic<std::uint64_t>>(7);
        args.requested_height = std::make_shared<std::atomic<std::uint32_t>>(height == 1080 ? 0 : height);
        args.fps = fps;
        args.own_gen = 7;
        args.capture_height = height;
        args.log = [mu = log_mu, lines = log_lines](std::string_view l) {
            std::lock_guard lock(*mu);
            lines->emplace_back(l);
        };
        thread = std::thread([a = args, e = ended] {
            host::capture_thread(a);
            e->store(true);
        });
    }
    ~RunningCapture() {
        args.stop->store(true);
        if (thread.joinable()) thread.join();
    }
    std::vector<std::string> lines() {
        std::lock_guard lock(*log_mu);
        return *log_lines;
    }
};

}  // namespace quorlink_desktop::test
