#include "pkg/automerge/engine.h"

namespace quirn::automerge {

Result<ValueMap> AutomergeEngine::OpGetDocumentByID(const ValueMap&) {
  return Fail(Error(ErrNotImplemented, "automerge engine: \"get_document_by_id\" not implemented"));
}

Result<ValueMap> AutomergeEngine::OpGetFilePathForDocument(const ValueMap&) {
  return Fail(
      Error(ErrNotImplemented, "automerge engine: \"get_file_path_for_document\" not implemented"));
}

Result<ValueMap> AutomergeEngine::OpUpdateFileMapping(const ValueMap&) {
  return Fail(
      Error(ErrNotImplemented, "automerge engine: \"update_file_mapping\" not implemented"));
}

Result<ValueMap> AutomergeEngine::OpGetExchange(const ValueMap&) {
  return Fail(Error(ErrNotImplemented, "automerge engine: \"get_exchange\" not implemented"));
}

Result<ValueMap> AutomergeEngine::OpGetExchangeFiles(const ValueMap&) {
  return Fail(Error(ErrNotImplemented, "automerge engine: \"get_exchange_files\" not implemented"));
}

Result<ValueMap> AutomergeEngine::OpGetMultipleFileContents(const ValueMap&) {
  return Fail(
      Error(ErrNotImplemented, "automerge engine: \"get_multiple_file_contents\" not implemented"));
}

}  // namespace quirn::automerge
