// Entry point of the session test binaries. "--peer-child host|viewer" makes
// the binary the peer process of a test (session_child.hpp). With
// QL_OWN_NETNS=1 a test that changes the network (loss, blackouts) runs in
// a namespace of its own, so that the tests beside it are untouched.
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include "ql_test/own_netns.hpp"
#include "session_child.hpp"

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--peer-child") return rc_net::test::run_peer_child(argv[2]);
    if (int failed = ql_test::enter_own_netns_if_asked(argc, argv, QL_NETNS_RUN)) return failed;
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
