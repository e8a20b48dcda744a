// `quirn service run-daemon`: the command line the daemon process runs on.
#pragma once

#include <span>
#include <string_view>

namespace quirn::cmd {

// `args` are the words after "service run-daemon"; `debug` is the root
// --debug/-d flag when given before them. Returns the exit status.
int RunServiceDaemon(std::span<const std::string_view> args, bool debug);

}  // namespace quirn::cmd
