#include "pkg/automerge/engine.h"

namespace quirn::automerge {

Result<ValueMap> AutomergeEngine::OpGetDocumentHistory(const ValueMap&) {
  return Fail(
      Error(ErrNotImplemented, "automerge engine: \"get_document_history\" not implemented"));
}

Result<ValueMap> AutomergeEngine::OpGetDocumentAtVersion(const ValueMap&) {
  return Fail(
      Error(ErrNotImplemented, "automerge engine: \"get_document_at_version\" not implemented"));
}

Result<ValueMap> AutomergeEngine::OpGetDiff(const ValueMap&) {
  return Fail(Error(ErrNotImplemented, "automerge engine: \"get_diff\" not implemented"));
}

Result<ValueMap> AutomergeEngine::OpGetDiffWithProvenance(const ValueMap&) {
  return Fail(
      Error(ErrNotImplemented, "automerge engine: \"get_diff_with_provenance\" not implemented"));
}

}  // namespace quirn::automerge
