#include "shell/embedded.hpp"
#include "startup.hpp"

int main(int argc, char** argv) {
    return quorlink_desktop::main_entry(argc, argv, {quorlink_desktop::shell::embedded_source(), {}});
}
