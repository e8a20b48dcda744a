// What the digest analysis needs of the daemon and offers to it: file
// contents at a snapshot, and a background analysis that reports through a
// callback.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "pkg/automerge/value.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/crdt/digest.h"

namespace quirn::digest {

// A file's text as it stood at a snapshot.
class DiffProvider {
 public:
  virtual ~DiffProvider() = default;
  virtual Result<std::string> GetFileContent(const base::Context& ctx,
                                             const std::string& snapshot_id,
                                             const std::string& file_path) = 0;
};

// Stores part of a digest: `update` maps record keys to their new values.
using UpdateCallback = std::function<Status(const base::Context& ctx, const std::string& digest_id,
                                            const automerge::ValueMap& update)>;

// One per daemon, shared by every request.
class Analyzer {
 public:
  virtual ~Analyzer() = default;
  // Returns at once; the analysis runs in a task of its own and reads files
  // only through `provider`, which it keeps for its whole run, so a later
  // request can never change what a running analysis reads. The callback
  // gets {"analysis": {"status": "generating"}} first, then the result with
  // status "complete", or {"analysis": {"status": "failed"}}, always under
  // the digest's full id.
  virtual void AnalyzeDigestAsync(const base::Context& ctx, const Digest& digest,
                                  std::shared_ptr<DiffProvider> provider,
                                  UpdateCallback callback) = 0;
};

}  // namespace quirn::digest
