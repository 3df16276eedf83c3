// Test helper: opens the log, installs the fatal-error hook, then fails in
// the way argv[1] names.
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "fatal.hpp"
#include "filelog.hpp"

int main(int argc, char** argv) {
    quorlink_desktop::filelog::init();
    quorlink_desktop::install_fatal_hook();
    std::string how = argc > 1 ? argv[1] : "";
    if (how == "throw") throw std::runtime_error("boom in main");
    if (how == "thread") std::thread([] { throw std::logic_error("boom in a thread"); }).join();
    if (how == "segv") std::raise(SIGSEGV);
    return 0;
}
