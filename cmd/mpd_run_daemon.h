// `quirn mpd run-daemon`: the command line the multi-project daemon runs on.
#pragma once

#include <span>
#include <string_view>

namespace quirn::cmd {

// `args` are the words after "mpd run-daemon"; `debug` is the root
// --debug/-d flag when given before them. Returns the exit status.
int RunMPDDaemon(std::span<const std::string_view> args, bool debug);

}  // namespace quirn::cmd
