// The exchange export writers and their text forms, shared by the exchange
// methods and their tests.
#pragma once

#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/json.h"
#include "pkg/base/time.h"
#include "pkg/crdt/document.h"
#include "pkg/crdt/exchange.h"

namespace quirn::service::rpc_internal {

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

}  // namespace quirn::service::rpc_internal
