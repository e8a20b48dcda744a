// Registers <count> project roots "<prefix>/<n>" in the daemon registry, one
// change after another, for the test of concurrent registry changes.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "pkg/base/time.h"
#include "pkg/service/daemon_registry.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string prefix = argv[1];
  const int count = std::atoi(argv[2]);
  for (int i = 0; i < count; ++i) {
    const std::string root = prefix + "/" + std::to_string(i);
    if (auto st = quirn::service::Register(root, 1000 + i, root + "/.quirn/service.pid",
                                           root + "/.quirn/service.log", quirn::base::Now());
        !st) {
      std::fprintf(stderr, "%s\n", st.error().message().c_str());
      return 1;
    }
  }
  return 0;
}
