#include "pkg/automerge/engine.h"

namespace quirn::automerge {

Result<ValueMap> AutomergeEngine::OpCreateDigest(const ValueMap&) {
  return Fail(Error(ErrNotImplemented, "automerge engine: \"create_digest\" not implemented"));
}

Result<ValueMap> AutomergeEngine::OpUpdateDigest(const ValueMap&) {
  return Fail(Error(ErrNotImplemented, "automerge engine: \"update_digest\" not implemented"));
}

Result<ValueMap> AutomergeEngine::OpGetDigest(const ValueMap&) {
  return Fail(Error(ErrNotImplemented, "automerge engine: \"get_digest\" not implemented"));
}

Result<ValueMap> AutomergeEngine::OpListDigests(const ValueMap&) {
  return Fail(Error(ErrNotImplemented, "automerge engine: \"list_digests\" not implemented"));
}

Result<ValueMap> AutomergeEngine::OpDeleteDigest(const ValueMap&) {
  return Fail(Error(ErrNotImplemented, "automerge engine: \"delete_digest\" not implemented"));
}

}  // namespace quirn::automerge
