#include "host/capture/keyframe_need.hpp"

#include <gtest/gtest.h>

namespace {

using quorlink_desktop::host::KeyframeNeed;

struct Flags {
    std::shared_ptr<std::atomic<bool>> requested = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> resync = std::make_shared<std::atomic<bool>>(false);
    KeyframeNeed need{requested, resync};
};

TEST(KeyframeNeed, each_reason_forces_one_keyframe) {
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
        EXPECT_FALSE(f.need.due());
        c.raise(f);
        EXPECT_TRUE(f.need.due());
        auto taken = f.need.take();
        EXPECT_TRUE(taken.force);
        EXPECT_EQ(taken.requested, c.requested);
        EXPECT_FALSE(f.requested->load());
        EXPECT_FALSE(f.resync->load());
        // What the encode thread owes stays owed until a keyframe goes out.
        f.need.sent();
        EXPECT_FALSE(f.need.due());
        EXPECT_FALSE(f.need.take().force);
    }
}

TEST(KeyframeNeed, a_scheduled_keyframe_answers_every_reason_at_once) {
    Flags f;
    f.requested->store(true);
    f.resync->store(true);
    auto taken = f.need.take(/*scheduled=*/true);
    EXPECT_TRUE(taken.force);
    EXPECT_TRUE(taken.requested);
    EXPECT_FALSE(f.requested->load());
    EXPECT_FALSE(f.resync->load());
    EXPECT_TRUE(f.need.take(/*scheduled=*/true).force);
    EXPECT_FALSE(f.need.take().force);
}

TEST(KeyframeNeed, null_flags_are_no_source) {
    KeyframeNeed need(nullptr, nullptr);
    EXPECT_FALSE(need.due());
    EXPECT_FALSE(need.take().force);
    need.owe();
    EXPECT_TRUE(need.take().force);
}

}  // namespace
