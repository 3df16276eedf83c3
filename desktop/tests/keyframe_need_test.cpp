#include "host/keyframe_need.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using quorlink_desktop::host::KeyframeNeed;
using T = KeyframeNeed::Clock::time_point;

const T t0 = T{} + 100s;
constexpr auto response = 500ms;

struct Flags {
    std::shared_ptr<std::atomic<bool>> requested = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> resync = std::make_shared<std::atomic<bool>>(false);
    KeyframeNeed need{requested, resync};
};

TEST(KeyframeNeed, EachReasonForcesOneKeyframe) {
    struct Case {
        const char* name;
        void (*raise)(Flags&);
        bool requested;
    };
    const Case cases[] = {
        {"viewer request", [](Flags& f) { f.requested->store(true); }, true},
        {"sender resync", [](Flags& f) { f.resync->store(true); }, false},
        {"own loss", [](Flags& f) { f.need.owe(); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Flags f;
        EXPECT_FALSE(f.need.due(t0, response));
        c.raise(f);
        EXPECT_TRUE(f.need.due(t0, response));
        auto taken = f.need.take(t0, response);
        EXPECT_TRUE(taken.force);
        EXPECT_EQ(taken.requested, c.requested);
        EXPECT_FALSE(f.requested->load());
        EXPECT_FALSE(f.resync->load());
        // What the encode thread owes stays owed until a keyframe goes out.
        f.need.sent(t0);
        EXPECT_FALSE(f.need.due(t0, response));
        EXPECT_FALSE(f.need.take(t0, response).force);
    }
}

TEST(KeyframeNeed, RequestSoonAfterAKeyframeWaitsOneResponseTime) {
    Flags f;
    f.need.sent(t0);
    f.requested->store(true);
    EXPECT_FALSE(f.need.due(t0 + 100ms, response));
    EXPECT_FALSE(f.need.take(t0 + 100ms, response).force);
    EXPECT_TRUE(f.requested->load()) << "a waiting request is kept, never dropped";
    EXPECT_TRUE(f.need.due(t0 + response, response));
    auto taken = f.need.take(t0 + response, response);
    EXPECT_TRUE(taken.force);
    EXPECT_TRUE(taken.requested);
}

TEST(KeyframeNeed, LossesDoNotWaitAndAScheduledKeyframeAnswersAWaitingRequest) {
    Flags f;
    f.need.sent(t0);
    f.resync->store(true);
    EXPECT_TRUE(f.need.take(t0 + 10ms, response).force);

    f.need.sent(t0 + 20ms);
    f.requested->store(true);
    auto taken = f.need.take(t0 + 30ms, response, /*scheduled=*/true);
    EXPECT_TRUE(taken.force);
    EXPECT_TRUE(taken.requested);
    EXPECT_FALSE(f.requested->load());
}

TEST(KeyframeNeed, NullFlagsAreNoSource) {
    KeyframeNeed need(nullptr, nullptr);
    EXPECT_FALSE(need.due(t0, response));
    EXPECT_FALSE(need.take(t0, response).force);
    need.owe();
    EXPECT_TRUE(need.take(t0, response).force);
}

}  // namespace
