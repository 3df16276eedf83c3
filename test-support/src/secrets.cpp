#include "ql_test/secrets.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

namespace ql_test {

namespace {

bool digit_at(std::string_view text, std::size_t i) {
    return i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]));
}

bool occurs(std::string_view text, std::string_view secret) {
    bool digits = std::all_of(secret.begin(), secret.end(), [](unsigned char c) { return std::isdigit(c); });
    for (auto at = text.find(secret); at != std::string_view::npos; at = text.find(secret, at + 1))
        if (!digits || ((at == 0 || !digit_at(text, at - 1)) && !digit_at(text, at + secret.size()))) return true;
    return false;
}

}  // namespace

std::vector<std::string> secrets_in(std::string_view text, const std::vector<std::string>& secrets) {
    std::vector<std::string> found;
    for (const auto& s : secrets)
        if (!s.empty() && occurs(text, s)) found.push_back(s.substr(0, std::min<std::size_t>(s.size(), 4)) + "…");
    return found;
}

StderrToFile::StderrToFile(const std::string& path) {
    std::fflush(stderr);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    saved_ = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
    ::dup2(fd, 2);
    ::close(fd);
}

StderrToFile::~StderrToFile() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
}

}  // namespace ql_test
