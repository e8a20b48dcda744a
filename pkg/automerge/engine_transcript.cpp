#include "pkg/automerge/engine.h"

namespace quirn::automerge {

Result<ValueMap> AutomergeEngine::OpCreateDocument(const ValueMap&) {
  return Fail(Error(ErrNotImplemented, "automerge engine: \"create_document\" not implemented"));
}

Result<ValueMap> AutomergeEngine::OpSetDocumentText(const ValueMap&) {
  return Fail(Error(ErrNotImplemented, "automerge engine: \"set_document_text\" not implemented"));
}

Result<ValueMap> AutomergeEngine::OpGetDocumentProperty(const ValueMap&) {
  return Fail(
      Error(ErrNotImplemented, "automerge engine: \"get_document_property\" not implemented"));
}

}  // namespace quirn::automerge
