#include "pkg/automerge/engine.h"

namespace quirn::automerge {

Result<ValueMap> AutomergeEngine::OpSaveSessionEnrichmentExchange(const ValueMap&) {
  return Fail(Error(ErrNotImplemented,
                    "automerge engine: \"save_session_enrichment_exchange\" not implemented"));
}

Result<ValueMap> AutomergeEngine::OpUpdateSessionEnrichmentMetadata(const ValueMap&) {
  return Fail(Error(ErrNotImplemented,
                    "automerge engine: \"update_session_enrichment_metadata\" not implemented"));
}

Result<ValueMap> AutomergeEngine::OpUpdateExchangeEnrichmentMetadata(const ValueMap&) {
  return Fail(Error(ErrNotImplemented,
                    "automerge engine: \"update_exchange_enrichment_metadata\" not implemented"));
}

Result<ValueMap> AutomergeEngine::OpGetSessionEnrichment(const ValueMap&) {
  return Fail(
      Error(ErrNotImplemented, "automerge engine: \"get_session_enrichment\" not implemented"));
}

Result<ValueMap> AutomergeEngine::OpListSessionEnrichments(const ValueMap&) {
  return Fail(
      Error(ErrNotImplemented, "automerge engine: \"list_session_enrichments\" not implemented"));
}

Result<ValueMap> AutomergeEngine::OpAddFilesToSessionEnrichmentExchange(const ValueMap&) {
  return Fail(
      Error(ErrNotImplemented,
            "automerge engine: \"add_files_to_session_enrichment_exchange\" not implemented"));
}

}  // namespace quirn::automerge
