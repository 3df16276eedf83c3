// Entry point of the session test binaries. "--peer-child host|viewer" makes
// the binary the peer process of a test (session_child.hpp).
//
// The binaries leave with _exit once the tests have run: GStreamer's SCTP and
// ICE libraries keep threads of their own that can still be running while
// static destructors tear the process down, which crashed an exit now and
// then after every test had passed.
#include <cstdio>
#include <string>

#include <unistd.h>

#include "session_child.hpp"

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--peer-child") return rc_net::test::run_peer_child(argv[2]);
    testing::InitGoogleTest(&argc, argv);
    int rc = RUN_ALL_TESTS();
    std::fflush(nullptr);
    _exit(rc);
}
