// What the sync client hands received documents to, and what those
// receivers write through: the CRDT engine seen through its one dispatch
// operation, and the daemon's skip list.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pkg/automerge/value.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"

namespace quirn::remote {

// The CRDT engine as the blob client and the post-sync handlers reach it.
class bridgeClient {
 public:
  virtual ~bridgeClient() = default;
  virtual Result<automerge::ValueMap> Call(std::string_view method,
                                           const automerge::ValueMap& params) = 0;
};

// The engine's record of what the working tree holds of each file
// document; the post-sync file handler uses it when the bridge offers it.
class diskVersionTracker {
 public:
  struct Merge {
    std::string Text;
    size_t Conflicts = 0;
  };
  virtual ~diskVersionTracker() = default;
  // The file's unrecorded content merged with the document's changes since
  // the version the working tree last held; nothing when that is unknown.
  virtual Result<std::optional<Merge>> MergeLocalEdit(const std::string& episode,
                                                      const std::string& document_id,
                                                      const std::string& disk) = 0;
  // The working tree now holds the document's current version.
  virtual void MarkDiskVersion(const std::string& episode, const std::string& document_id) = 0;
};

// Announces a file the sync is about to write (its content) or delete (no
// content), so that the file watcher does not record the echo.
class SkipList {
 public:
  virtual ~SkipList() = default;
  virtual void Add(const std::string& path, std::optional<std::string_view> content) = 0;
};

// The receivers of the routing step, by document type.
class FileDocumentHandler {
 public:
  virtual ~FileDocumentHandler() = default;
  virtual Status HandleFileDocument(const std::string& document_id, const std::string& episode,
                                    bool changed) = 0;
};

class SessionDocumentHandler {
 public:
  virtual ~SessionDocumentHandler() = default;
  virtual Status HandleSessionDocument(const std::string& document_id,
                                       const std::string& episode) = 0;
};

class BlobDocumentHandler {
 public:
  virtual ~BlobDocumentHandler() = default;
  // Downloads run under `ctx`, the connection's context, so a stop ends them.
  virtual Status HandleBlobDocument(const base::Context& ctx, const std::string& document_id,
                                    const std::string& episode, bool changed) = 0;
  // Uploads what was queued while offline.
  virtual void DrainQueue(const base::Context& ctx) = 0;
};

}  // namespace quirn::remote
