// Entry point of the session test binaries. "--peer-child host|viewer" makes
// the binary the peer process of a test (session_child.hpp). With
// QL_OWN_NETNS=1 a test that changes the network (loss, blackouts) runs in
// a namespace of its own, so that the tests beside it are untouched.
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include "session_child.hpp"

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--peer-child") return rc_net::test::run_peer_child(argv[2]);
    if (const char* own = std::getenv("QL_OWN_NETNS"); own && std::string(own) == "1") {
        ::setenv("QL_OWN_NETNS", "entered", 1);
        std::vector<char*> args{const_cast<char*>(QL_NETNS_RUN), const_cast<char*>("--fresh")};
        for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
        args.push_back(nullptr);
        ::execv(QL_NETNS_RUN, args.data());
        std::perror("cannot enter a network namespace of its own");
        return 125;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
