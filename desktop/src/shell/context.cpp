#include "shell/context.hpp"

#include "build_info.hpp"

namespace quorlink_desktop::shell {

Context make_context(FileSource files) {
    Context c;
    c.product = build::product;
    c.version = build::version;
    c.identifier = build::identifier;
    c.window.title = build::product;
    c.files = std::move(files);
    c.update = {std::string(build::update_endpoint), std::string(build::update_pubkey), std::string(build::version)};
    return c;
}

}  // namespace quorlink_desktop::shell
