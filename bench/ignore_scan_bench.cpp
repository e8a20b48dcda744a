// The project scan behind the generated ignore file, on a tree of 100,000
// files in 5,000 folders (1,000 executable scripts, 50 executable binaries,
// the rest empty so the tree costs inodes, not disk), beside
// `find <root> -type f` on the same tree. Both run warm: the first iteration
// fills the kernel's caches. Target: under 2 s per scan and at most 3 times
// find, since the scan stats each entry once and reads only the executables.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>

#include "cmd/init_ignore.h"
#include "pkg/base/context.h"
#include "pkg/base/process.h"

namespace {

constexpr int kFolders = 5000;
constexpr int kFilesPerFolder = 20;
constexpr int kScripts = 1000;
constexpr int kBinaries = 50;

void WriteFile(const std::string& path, std::string_view bytes, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (fd < 0) std::abort();
  if (!bytes.empty() &&
      ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    std::abort();
  }
  ::close(fd);
}

// <root>/pNN/dNNN/fNN: 50 top folders of 100 folders each.
std::string MakeTree() {
  char name[] = "/tmp/quirn-scan-bench-XXXXXX";
  const std::string root = ::mkdtemp(name);
  const std::string script = "#!/bin/sh\necho \"building\"\nexit 0\n";
  const std::string binary(
      "\x7f"
      "ELF\x02\x01\x01\0\0\0\0\0\0\0\0\0",
      16);
  int scripts = 0;
  int binaries = 0;
  for (int d = 0; d < kFolders; ++d) {
    const std::string top = root + "/p" + std::to_string(d / 100);
    if (d % 100 == 0) ::mkdir(top.c_str(), 0755);
    const std::string dir = top + "/d" + std::to_string(d % 100);
    ::mkdir(dir.c_str(), 0755);
    for (int f = 0; f < kFilesPerFolder; ++f) {
      const std::string path = dir + "/f" + std::to_string(f);
      if (f == 0 && binaries < kBinaries && d % (kFolders / kBinaries) == 0) {
        WriteFile(path, binary, 0755);
        ++binaries;
      } else if (f == 1 && scripts < kScripts && d % (kFolders / kScripts) == 0) {
        WriteFile(path + ".sh", script, 0755);
        ++scripts;
      } else {
        WriteFile(path + ".txt", "", 0644);
      }
    }
  }
  return root;
}

const std::string& Tree() {
  static const std::string root = MakeTree();
  return root;
}

void BM_ScanProject(benchmark::State& state) {
  const std::string& root = Tree();
  for (auto _ : state) {
    auto findings = quirn::cmd::scanProjectForIgnoreFindings(root);
    if (!findings || findings->FileCount != kFolders * kFilesPerFolder ||
        findings->ExecutableBinaries.size() != kBinaries) {
      state.SkipWithError("unexpected scan result");
      return;
    }
    benchmark::DoNotOptimize(findings);
  }
  state.SetItemsProcessed(state.iterations() * kFolders * kFilesPerFolder);
}
BENCHMARK(BM_ScanProject)->Unit(benchmark::kMillisecond)->MinWarmUpTime(1);

// `find <root> -type f | wc -l`: the lines counted here instead of by wc.
void BM_FindTypeF(benchmark::State& state) {
  const std::string& root = Tree();
  for (auto _ : state) {
    auto result =
        quirn::base::Run(quirn::base::Context::Background(), {"find", root, "-type", "f"}, {});
    if (!result || !result->Success()) {
      state.SkipWithError("find failed");
      return;
    }
    const auto lines = std::count(result->stdout_text.begin(), result->stdout_text.end(), '\n');
    if (lines != kFolders * kFilesPerFolder) {
      state.SkipWithError("find counted another number of files");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kFolders * kFilesPerFolder);
}
BENCHMARK(BM_FindTypeF)->Unit(benchmark::kMillisecond)->MinWarmUpTime(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(Tree(), ec);
  return 0;
}
