// The seam between the writers into the working tree and the file watcher:
// a writer announces each write before it makes it, so that the watcher can
// tell the daemon's own writes from the user's. The watcher's SkipList is the
// one implementation; the core hands it to the writers. Neutral ground, so
// that neither room includes the other's headers.
#pragma once

#include <optional>
#include <string_view>

namespace quirn::service {

class WriteAnnouncer {
 public:
  virtual ~WriteAnnouncer() = default;
  // `content` is about to be written to `path` (absolute).
  virtual void Add(std::string_view path, std::optional<std::string_view> content) = 0;
  // `path` is about to be removed.
  virtual void AddPath(std::string_view path) = 0;
  // The announced write of `path` did not happen.
  virtual void Remove(std::string_view path) = 0;
};

}  // namespace quirn::service
