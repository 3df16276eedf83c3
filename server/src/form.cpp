#include "form.hpp"

#include <boost/url/params_view.hpp>
#include <boost/url/parse_query.hpp>

namespace rc_signal {

std::optional<std::map<std::string, std::string>> form_fields(std::string_view text) {
    namespace urls = boost::urls;
    urls::string_view s(text.data(), text.size());
    if (!urls::parse_query(s)) return std::nullopt;
    urls::encoding_opts opt;
    opt.space_as_plus = true;
    std::map<std::string, std::string> out;
    for (auto p : urls::params_view(s, opt))
        if (!p.key.empty()) out.emplace(p.key, p.value);
    return out;
}

}  // namespace rc_signal
