// Reading an SQLite database beside the program that writes it (rc-signal's
// account store): what a test checks on disk.
#pragma once

#include <string>
#include <vector>

namespace ql_test {

// Every row of `sql` on the database at `path`, opened read-only, each
// column as text ("" for NULL); empty when it cannot be read.
std::vector<std::vector<std::string>> sqlite_rows(const std::string& path, const std::string& sql);

}  // namespace ql_test
