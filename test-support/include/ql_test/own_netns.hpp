// For test binaries whose tests change their network (loss, caps,
// blackouts): with QL_OWN_NETNS=1 the binary enters a namespace of its own
// first, so that the tests beside it keep theirs untouched.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

namespace ql_test {

// Returns only when no namespace of its own was asked for; otherwise execs
// `netns_run --fresh argv…` and, when that fails, gives the exit status 125.
inline int enter_own_netns_if_asked(int argc, char** argv, const char* netns_run) {
    const char* own = std::getenv("QL_OWN_NETNS");
    if (!own || std::string(own) != "1") return 0;
    ::setenv("QL_OWN_NETNS", "entered", 1);
    std::vector<char*> args{const_cast<char*>(netns_run), const_cast<char*>("--fresh")};
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execv(netns_run, args.data());
    std::perror("cannot enter a network namespace of its own");
    return 125;
}

}  // namespace ql_test
