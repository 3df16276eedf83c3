// Entry point of the session test binaries. "--peer-child host|viewer" makes
// the binary the peer process of a test (session_child.hpp).
#include <string>

#include "session_child.hpp"

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--peer-child") return rc_net::test::run_peer_child(argv[2]);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
