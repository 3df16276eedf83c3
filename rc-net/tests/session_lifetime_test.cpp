// Sessions one after another in one process, as a host that serves all day
// sees them: what a finished session made of GStreamer (pipelines, elements,
// the ICE agent's thread) must be gone once it is closed and released.
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <map>
#include <string>

#include <gst/gst.h>

#include "ql_test/session_fixture.hpp"

namespace rc_net::test {
namespace {

// GStreamer's leaks tracer. It must be named before GStreamer starts; every
// test of this file runs in a process of its own.
GstTracer* leaks_tracer() {
    GList* tracers = gst_tracing_get_active_tracers();
    GstTracer* found = nullptr;
    for (GList* l = tracers; l; l = l->next) {
        auto* t = GST_TRACER(l->data);
        if (!found && std::string(G_OBJECT_TYPE_NAME(t)) == "GstLeaksTracer") found = GST_TRACER(gst_object_ref(t));
    }
    g_list_free_full(tracers, gst_object_unref);
    return found;
}

// The elements made since tracking began that are alive now, by address,
// brought up to date from the tracker's checkpoint (made and alive since the
// last one, and gone since the last one). (Its live-object list is not used:
// freeing that in 1.22 drops references it never took.)
void update_alive(GstTracer* tracer, std::map<std::string, std::string>& alive) {
    GstStructure* info = nullptr;
    g_signal_emit_by_name(tracer, "activity-get-checkpoint", &info);
    if (!info) return;
    auto each = [&](const char* field, auto&& f) {
        const GValue* list = gst_structure_get_value(info, field);
        for (guint i = 0; list && i < gst_value_list_get_size(list); ++i) {
            const GstStructure* o = gst_value_get_structure(gst_value_list_get_value(list, i));
            const char* type = gst_structure_get_string(o, "type-name");
            const char* address = gst_structure_get_string(o, "address");
            if (type && address) f(type, std::string(address));
        }
    };
    each("objects-created-list", [&](const char* type, const std::string& address) {
        GType t = g_type_from_name(type);
        if (t && g_type_is_a(t, GST_TYPE_ELEMENT)) alive[address] = type;
    });
    each("objects-removed-list", [&](const char*, const std::string& address) { alive.erase(address); });
    gst_structure_free(info);
}

std::map<std::string, int> by_type(const std::map<std::string, std::string>& alive) {
    std::map<std::string, int> out;
    for (const auto& [address, type] : alive) out[type]++;
    return out;
}

std::string describe(const std::map<std::string, int>& o) {
    std::string s;
    for (const auto& [type, n] : o) s += type + "=" + std::to_string(n) + " ";
    return s;
}

// Threads of this process by name.
std::map<std::string, int> threads_by_name() {
    std::map<std::string, int> out;
    DIR* d = opendir("/proc/self/task");
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        std::getline(f, name);
        out[name]++;
    }
    closedir(d);
    return out;
}

int ice_threads() {
    int n = 0;
    for (const auto& [name, count] : threads_by_name())
        if (name.find("webrtc:ice") != std::string::npos || name.find(":ice") != std::string::npos) n += count;
    return n;
}

// One whole session: connected, video and text both ways, then closed by
// the host as the program does, the viewer going away with it.
void one_session(Runtime& rt, Vp8Source& src) {
    auto offer = rt.ql_test::Runtime::run(Session::offer({}));
    ASSERT_TRUE(offer) << offer.error().message;
    auto answer = rt.ql_test::Runtime::run(Session::answer(offer->sdp, {}));
    ASSERT_TRUE(answer) << answer.error().message;
    ASSERT_TRUE(rt.run(offer->session->set_answer(answer->sdp)));
    rt.run(offer->session->wait_open(), 15s);
    rt.run(answer->session->wait_open(), 15s);
    ASSERT_TRUE(eventually([&] { return offer->session->transport_connected(); }, 15s));
    auto& host = *offer->session;
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(rt.run(host.send_video(src.next(i == 0), 33ms)));
    ASSERT_TRUE(next_of<Incoming::Frame>(answer->incoming, 15s)) << "no frame reached the viewer";
    ASSERT_TRUE(rt.run(answer->session->send_input(InputMsg{InputMsg::Kf{}})));
    ASSERT_TRUE(next_of<Incoming::Input>(offer->incoming, 15s));
    ASSERT_TRUE(rt.run(host.send_meta(R"({"t":"hb"})")));
    EXPECT_TRUE(rt.run(host.close()));
    EXPECT_TRUE(rt.run(answer->session->close()));
}

TEST(SessionLifetime, sessions_in_a_row_leave_no_pipeline_element_or_ice_thread_behind) {
    // Left as it is when set: a person chasing a leak asks for stack traces.
    setenv("GST_TRACERS", "leaks(stack-traces-flags=none)", 0);
    ASSERT_TRUE(gst_init_check(nullptr, nullptr, nullptr));
    GstTracer* tracer = leaks_tracer();
    ASSERT_NE(tracer, nullptr) << "GStreamer's leaks tracer is not available";

    Runtime rt;
    Vp8Source src(320, 240);
    // The first session brings what stays for the process (plugins, the
    // runtime's pools); after it, nothing may pile up.
    one_session(rt, src);
    if (HasFatalFailure()) return;
    // Teardown ends on worker threads; what it lets go of goes soon after.
    const int ice_after_first = ice_threads();
    g_signal_emit_by_name(tracer, "activity-start-tracking");

    constexpr int more_sessions = 3;
    for (int i = 0; i < more_sessions && !HasFatalFailure(); ++i) one_session(rt, src);
    if (HasFatalFailure()) return;
    std::map<std::string, std::string> alive;
    bool settled = eventually(
        [&] {
            update_alive(tracer, alive);
            return alive.empty() && ice_threads() <= ice_after_first;
        },
        30s, 100ms);
    EXPECT_TRUE(settled) << more_sessions << " finished sessions left " << alive.size() << " elements alive ("
                         << describe(by_type(alive)) << ") and " << ice_threads() << " ICE threads ("
                         << ice_after_first << " after the first session)";
    g_signal_emit_by_name(tracer, "activity-stop-tracking");
    gst_object_unref(tracer);
}

}  // namespace
}  // namespace rc_net::test
