/*
 * Reads a JSON Lines file one line at a time and passes each decoded object to a callback. Blank
 * lines are passed over, malformed ones are logged and skipped, and only a failed open or read
 * ends the scan with an error.
 */
#include "tarnwick-cli/pkg/spi/jsonl_scan.h"

#include <cerrno>
#include <cstdio>
#include <memory>

#include "pkg/base/files.h"
#include "pkg/base/strings.h"
#include "pkg/log/log.h"

namespace tarnwick::spi {

quirn::Status ScanJSONLObjects(const std::string& path, std::string_view component,
                               const std::function<bool(const nlohmann::json&)>& on_object) {
  struct Closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::unique_ptr<std::FILE, Closer> file(std::fopen(path.c_str(), "re"));
  if (!file) {
    return quirn::Fail(
        quirn::Wrap(quirn::base::PathError("open", path, errno), "failed to open session file"));
  }
  // The buffer size must be set before the first read on the stream.
  std::setvbuf(file.get(), nullptr, _IOFBF, 4096);
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is kept.
  const std::string base_name = path.substr(path.rfind('/') + 1);

  char* buffer = nullptr;
  size_t capacity = 0;
  // It holds the address of the pointer, not its value, because getline may move the buffer as it
  // grows.
  struct Freer {
    char** p;
    ~Freer() { std::free(*p); }
  } freer{&buffer};
  int64_t number = 0;
  while (true) {
    errno = 0;
    const ssize_t n = ::getline(&buffer, &capacity, file.get());
    if (n < 0) {
      // getline returns -1 both at the end of the file and on failure; only the stream's error
      // flag tells them apart.
      if (std::ferror(file.get())) {
        return quirn::Fail(
            quirn::Wrap(quirn::base::SysError("read " + path, errno), "failed to read line"));
      }
      return quirn::Ok();
    }
    ++number;
    const std::string_view line = quirn::base::TrimSpace(std::string_view(buffer, n));
    if (line.empty()) continue;
    std::string problem;
    nlohmann::json value;
    try {
      value = nlohmann::json::parse(line);
      if (!value.is_object()) problem = "not a JSON object";
    } catch (const nlohmann::json::exception& e) {
      problem = e.what();
    }
    if (!problem.empty()) {
      quirn::log::Warn("Skipping malformed JSONL line", {{"component", component},
                                                         {"file", base_name},
                                                         {"line", number},
                                                         {"error", problem}});
      continue;
    }
    if (!on_object(value)) return quirn::Ok();
  }
}

}  // namespace tarnwick::spi
