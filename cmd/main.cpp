#include <fmt/format.h>

#include <cstdio>
#include <string_view>

#include "internal/buildinfo/buildinfo.h"

int main(int argc, char** argv) {
  if (argc > 1 && (std::string_view(argv[1]) == "--version" || std::string_view(argv[1]) == "version")) {
    fmt::print("quirn {}\n", quirn::buildinfo::Version());
    return 0;
  }
  fmt::print(stderr, "quirn {}: the command line is not built yet; try --version\n",
             quirn::buildinfo::Version());
  return 1;
}
