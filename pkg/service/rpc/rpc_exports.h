// The export writers of exchanges and session summaries and their text
// forms, shared by the methods and their tests.
#pragma once

#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/json.h"
#include "pkg/base/time.h"
#include "pkg/crdt/document.h"
#include "pkg/crdt/exchange.h"
#include "pkg/enrichment/records.h"

namespace quirn::service::rpc_internal {

// YYYY-MM-DD HH:MM:SS of a civil time.
std::string CivilText(const base::CivilTime& c);
// The identifier as a file name part: a path separator would put the file
// outside the exports folder.
std::string SafeName(std::string id);
// <root>/.quirn/exports, made when missing.
Result<std::string> ExportsDir(const std::string& root);

// end - start rounded to whole seconds: "45s", "1m5s", "2h0m0s", "0s", with
// a leading "-" when the end lies before the start.
std::string FormatDuration(base::Time start, base::Time end);
base::json::OrderedJson ExchangeJSON(const crdt::Exchange& e);
// The Markdown file; `now` is the generation time, written in local time.
std::string ExchangeMarkdown(const crdt::Exchange& e, const std::vector<crdt::FileChange>& files,
                             base::Time now);
// The JSON file: two-space indent, no final newline.
std::string ExchangeExportJSON(const crdt::Exchange& e, const std::vector<crdt::FileChange>& files);
// Write into <root>/.quirn/exports; the written path.
Result<std::string> ExportExchangeMarkdown(const std::string& root, const crdt::Exchange& e,
                                           const std::vector<crdt::FileChange>& files);
Result<std::string> ExportExchangeJSON(const std::string& root, const crdt::Exchange& e,
                                       const std::vector<crdt::FileChange>& files);

// The session summary's Markdown file; `now` as above.
std::string SessionMarkdown(const enrichment::SessionEnrichment& s, base::Time now);
// The session summary's JSON file: two-space indent, no final newline.
std::string SessionExportJSON(const enrichment::SessionEnrichment& s);
// Write session_<session id>.md or .json into <root>/.quirn/exports; the
// written path.
Result<std::string> ExportSessionMarkdown(const std::string& root, const std::string& session_id,
                                          const enrichment::SessionEnrichment& s);
Result<std::string> ExportSessionJSON(const std::string& root, const std::string& session_id,
                                      const enrichment::SessionEnrichment& s);

}  // namespace quirn::service::rpc_internal
