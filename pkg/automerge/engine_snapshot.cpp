#include "pkg/automerge/engine.h"

namespace quirn::automerge {

Result<ValueMap> AutomergeEngine::OpCreateSnapshot(const ValueMap&) {
  return Fail(Error(ErrNotImplemented, "automerge engine: \"create_snapshot\" not implemented"));
}

Result<ValueMap> AutomergeEngine::OpGetSnapshot(const ValueMap&) {
  return Fail(Error(ErrNotImplemented, "automerge engine: \"get_snapshot\" not implemented"));
}

Result<ValueMap> AutomergeEngine::OpListSnapshots(const ValueMap&) {
  return Fail(Error(ErrNotImplemented, "automerge engine: \"list_snapshots\" not implemented"));
}

Result<ValueMap> AutomergeEngine::OpSnapshotEpisodeState(const ValueMap&) {
  return Fail(
      Error(ErrNotImplemented, "automerge engine: \"snapshot_episode_state\" not implemented"));
}

Result<ValueMap> AutomergeEngine::OpGetDocumentAtSnapshot(const ValueMap&) {
  return Fail(
      Error(ErrNotImplemented, "automerge engine: \"get_document_at_snapshot\" not implemented"));
}

}  // namespace quirn::automerge
