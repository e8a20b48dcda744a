// How history, deleted and their neighbours lay out recorded versions: the
// table cells and the deleted-files document. Every text from the record is
// passed through the recorded-text helpers before it reaches a cell.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/time.h"
#include "pkg/client/records.h"

namespace quirn::cmd {

// "create" → "Created" and so on; other words with their first letter
// upper-cased; empty stays empty.
std::string getChangeDescription(std::string_view change_type);

// The cells of the file-history row for the entry at position j (from 0,
// newest first) of n.
std::vector<std::string> fileHistoryCells(const client::HistoryEntry& entry, size_t j, size_t n);

// The cells of one recent-changes row.
std::vector<std::string> globalHistoryCells(const client::GlobalHistoryEntry& entry);

struct deletedFileEntry {
  std::string FilePath;
  base::Time DeletedAt = base::kZeroTime;
  std::string SessionID;
  std::string ExchangeID;
};

// The entries whose newest change is exactly "delete", in the answer's order.
std::vector<deletedFileEntry> deletedEntries(const client::GlobalHistoryResponse& response);

// The document of `deleted --json`, with its final newline.
std::string deletedJSON(const std::vector<deletedFileEntry>& entries);

// The cells of one deleted-files row.
std::vector<std::string> deletedCells(const deletedFileEntry& entry, base::Time now);

}  // namespace quirn::cmd
