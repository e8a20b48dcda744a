// Shared by the daemon entry points.
#pragma once

namespace quirn::cmd {

// Points standard input at /dev/null. A daemon the launcher starts already
// has it so; one started by hand from a terminal must not hold the terminal
// or read from it.
void DetachStandardInput();

}  // namespace quirn::cmd
