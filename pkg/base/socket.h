// Small helpers for the daemon's stream sockets.
#pragma once

#include <string_view>

#include "pkg/base/error.h"

namespace quirn::base {

// Sends every byte, going on after short writes and EINTR. A peer that went
// away gives EPIPE as an error instead of the signal.
Status SendAll(int fd, std::string_view bytes);

}  // namespace quirn::base
