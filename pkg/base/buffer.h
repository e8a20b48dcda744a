// Large in-memory buffers.
#pragma once

#include <cstddef>
#include <string>

namespace quirn::base {

// Makes room for `n` bytes in `s`. A buffer of several megabytes (a blob, a
// large file) is asked to be backed by huge pages: filling fresh memory one
// 4 KiB page fault at a time costs more than the copy into it, several times
// more on a virtual machine. The advice is only that; nothing fails without it.
void ReserveLarge(std::string& s, size_t n);

}  // namespace quirn::base
