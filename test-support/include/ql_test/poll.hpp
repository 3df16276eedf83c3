// The one polling helper of the tests: for state that settles on other
// threads and has no event to wait on.
#pragma once

#include <chrono>
#include <thread>

namespace ql_test {

// Polls pred until it holds or `limit` passes; the last look decides.
template <class P>
bool eventually(P pred, std::chrono::milliseconds limit = std::chrono::seconds(5),
                std::chrono::milliseconds step = std::chrono::milliseconds(5)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(step);
    }
    return pred();
}

}  // namespace ql_test
