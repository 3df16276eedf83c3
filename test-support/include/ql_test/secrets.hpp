// Checking that what a program wrote holds none of the secrets a test
// handed it, and catching this process's standard error to check it too.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ql_test {

// The secrets that occur in `text`, each shortened to its first characters
// so that a failure does not print it whole. A code of digits only counts
// where no digit stands beside it (a time stamp holds digits too).
std::vector<std::string> secrets_in(std::string_view text, const std::vector<std::string>& secrets);

// Descriptor 2 goes to `path` while this lives (what C's stderr and any
// thread of this process write there), then back to where it went before.
class StderrToFile {
public:
    explicit StderrToFile(const std::string& path);
    ~StderrToFile();
    StderrToFile(const StderrToFile&) = delete;
    StderrToFile& operator=(const StderrToFile&) = delete;

private:
    int saved_ = -1;
};

}  // namespace ql_test
