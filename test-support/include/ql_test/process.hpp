// The one process spawner of the tests: a child with a chosen environment,
// its output either in a file or on a pipe read with a deadline, waited for
// with a deadline, and stopped (with the processes it started) at scope end.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace ql_test {

class Child {
public:
    // Output (stdout and stderr) to `out_path`, stdin from /dev/null.
    // env_changes: "NAME=value" adds or replaces a variable of the test's
    // environment; "-NAME" removes one. pass_fd, when given, becomes the
    // child's descriptor 3. argv[0] is looked up in PATH.
    Child(std::vector<std::string> argv, std::vector<std::string> env_changes, const std::string& out_path,
          int pass_fd = -1);
    // Stdin and stdout are pipes of ours (write, read_line); stderr stays the test's.
    static Child piped(std::vector<std::string> argv, std::vector<std::string> env_changes = {});

    ~Child();
    Child(Child&& o) noexcept;
    Child& operator=(Child&&) = delete;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // The exit status (or 128+signal), or none when still running at the deadline.
    std::optional<int> wait_for(std::chrono::milliseconds limit);
    // SIGTERM to its process group, then SIGKILL if it lingers.
    void stop();
    // SIGKILL now, no goodbye.
    void kill();

    // Piped children only. False when the child no longer reads.
    bool write(std::string_view text);
    // The next line of its output without the line feed; none at the end of
    // its output or when no line comes within `limit`.
    std::optional<std::string> read_line(std::chrono::milliseconds limit);

private:
    Child() = default;
    void spawn(std::vector<std::string> argv, const std::vector<std::string>& env_changes, const std::string* out_path,
               int pass_fd, bool piped);

    pid_t pid_ = -1;
    std::optional<int> status_;
    int to_ = -1;
    int from_ = -1;
    std::string pending_;  // read but not yet a whole line
};

// Reads one line (without its line feed) from `fd` into `line`, keeping what
// follows it in `pending`; false at the end of the data or after `limit`.
bool read_line_from(int fd, std::string& pending, std::string& line, std::chrono::milliseconds limit);

// Runs a shell command to completion and gives its output (stdout and stderr).
std::string run_capture(const std::string& cmd);

// True when the program is found in PATH.
bool on_path(const std::string& program);

}  // namespace ql_test
