/*
 * Turns recorded history entries into rows of display strings, and the deletions among them into a
 * JSON document. Colour is put on after ui::RecordedCell has handled the recorded text, so the
 * escape codes added here are not themselves rewritten. deletedEntries picks the deletions out of
 * a response, and its result feeds deletedJSON as a whole or deletedCells one entry at a time. The
 * functions share no state, but the position of a cell in a returned row is its column, so
 * reordering cells changes the table.
 */
#include "cmd/history_view.h"

#include <fmt/format.h>

#include "pkg/base/json.h"
#include "pkg/ui/recorded_text.h"
#include "pkg/ui/ui.h"

namespace quirn::cmd {
namespace {

// A cut cell: cut on the recorded text itself, then made safe.
std::string Cell(std::string_view text, size_t longer_than, size_t keep) {
  // The limits count bytes of the record, so a cell with control characters can come out wider
  // than longer_than once they are spelled out.
  return ui::RecordedCell(ui::CutText(text, longer_than, keep));
}

std::string OrDash(std::string_view text) { return text.empty() ? "-" : std::string(text); }

std::string ShortID(std::string_view id) {
  if (id.empty()) return "-";
  // A 12-byte id stays whole; one of 13 becomes its first nine bytes plus "...", which is 12
  // again.
  return ui::RecordedCell(ui::CutText(id, 12, 9));
}

}  // namespace

std::string getChangeDescription(std::string_view change_type) {
  if (change_type == "create") return "Created";
  if (change_type == "modify") return "Modified";
  if (change_type == "delete") return "Deleted";
  if (change_type == "rename") return "Renamed";
  if (change_type == "restore") return "Restored";
  std::string out(change_type);
  // The empty check must come first, since out[0] is read next. A first byte outside a-z, such as
  // a capital or part of a multi-byte character, stays as it is.
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z')
    out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

std::vector<std::string> fileHistoryCells(const client::HistoryEntry& e, size_t j, size_t n) {
  // Needs j < n: n - j is unsigned and would wrap for a larger j. With n = 25, row 9 falls back to
  // v16.
  const bool newest = j == 0;
  // The daemon names each version's number; counting rows is the fallback.
  const std::string version = fmt::format("v{}", e.Version > 0 ? e.Version : int64_t(n - j));
  const std::string when = ui::FormatRelativeTime(e.Timestamp);
  std::string change;
  if (e.ChangeType == "restore") {
    // Does not go through Cell, which would count and rewrite the colour codes.
    change = ui::Success("Restored");
  } else {
    change = Cell(getChangeDescription(e.ChangeType), 10, 7);
  }
  const std::string exchange =
      e.ExchangeID == "manual-change" ? std::string("-") : OrDash(e.ExchangeID);
  std::string actor;
  if (!e.ActorUsername.empty()) {
    actor = e.ActorUsername;
    if (!e.ActorHost.empty()) {
      // The host is cut before joining so that a long one cannot crowd out the user name; the
      // joined text is cut again below, at 15 bytes.
      actor = fmt::format("{}@{}", e.ActorUsername, ui::CutText(e.ActorHost, 8, 5));
    }
  } else {
    actor = OrDash(e.ActorHost);
  }
  return {
      newest ? ui::BoldText(version) : ui::Success(version),
      newest ? ui::BoldText(when) : when,
      change,
      Cell(OrDash(e.AgentType), 8, 5),
      Cell(OrDash(e.SessionID), 8, 5),
      Cell(exchange, 8, 5),
      Cell(actor, 15, 12),
      Cell(OrDash(e.UserPrompt), 25, 22),
      Cell(OrDash(e.AgentReply), 25, 22),
  };
}

std::vector<std::string> globalHistoryCells(const client::GlobalHistoryEntry& e) {
  std::string change = e.ChangeType == "restore"
                           ? ui::Success("Restore")
                           : ui::RecordedCell(getChangeDescription(e.ChangeType));
  std::string actor;
  if (!e.ActorUsername.empty() && !e.ActorHost.empty()) {
    actor = fmt::format("{}@{}", e.ActorUsername, e.ActorHost);
  } else if (!e.ActorUsername.empty()) {
    actor = e.ActorUsername;
  } else {
    actor = OrDash(e.ActorHost);
  }
  return {
      ui::FormatRelativeTime(e.Timestamp), ui::Info(ui::RecordedCell(e.FilePath)),
      fmt::format("v{}", e.Version),       change,
      ui::Muted(ui::RecordedCell(actor)),
  };
}

std::vector<deletedFileEntry> deletedEntries(const client::GlobalHistoryResponse& response) {
  std::vector<deletedFileEntry> out;
  for (const client::GlobalHistoryEntry& e : response.Entries) {
    if (e.ChangeType != "delete") continue;
    // Filled by position: the two ids are both strings, so swapping them would still compile.
    out.push_back({e.FilePath, e.Timestamp, e.SessionID, e.ExchangeID});
  }
  return out;
}

std::string deletedJSON(const std::vector<deletedFileEntry>& entries) {
  // Stays null when there are no entries, giving "files": null; the first push_back turns it into
  // an array.
  base::json::OrderedJson files = nullptr;
  for (const deletedFileEntry& e : entries) {
    base::json::OrderedJson item = base::json::OrderedJson::object();
    item["filePath"] = e.FilePath;
    item["deletedAt"] = base::FormatRFC3339Nano(e.DeletedAt);
    // An empty id leaves its key out instead of writing an empty string.
    if (!e.SessionID.empty()) item["sessionId"] = e.SessionID;
    if (!e.ExchangeID.empty()) item["exchangeId"] = e.ExchangeID;
    files.push_back(std::move(item));
  }
  base::json::OrderedJson doc = base::json::OrderedJson::object();
  doc["files"] = std::move(files);
  doc["total"] = static_cast<int64_t>(entries.size());
  return base::json::EncodeIndent(doc, "  ") + "\n";
}

std::vector<std::string> deletedCells(const deletedFileEntry& e, base::Time now) {
  return {
      ui::Error(ui::RecordedCell(e.FilePath)),
      ui::FormatRelativeTime(e.DeletedAt, now),
      ui::Muted(ShortID(e.SessionID)),
      ui::Muted(ShortID(e.ExchangeID)),
  };
}

}  // namespace quirn::cmd
