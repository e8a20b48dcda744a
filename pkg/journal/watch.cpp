// Live feeds of the journal: Watch follows new entries, Stream resumes after
// a cursor. Each runs one background task that polls and sends every
// matching entry once, in (timestamp, id) order.
//
// The delivery position is the newest timestamp sent and the ids already
// sent at exactly that timestamp. Each query asks only for entries at or
// after the position that were not sent yet (the sent ids are excluded in
// the query itself), so a page is never filled with entries already seen and
// a run of entries sharing one microsecond longer than a page is paged
// through instead of stalling the feed.
#include <fmt/format.h>

#include <charconv>
#include <thread>

#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/journal/bus_internal.h"
#include "pkg/journal/internal.h"
#include "pkg/journal/sqlite_journal.h"

namespace quirn::journal {
namespace {

using namespace std::chrono_literals;

constexpr size_t kWatchCapacity = 64;
constexpr size_t kStreamCapacity = 128;
constexpr int64_t kStreamPage = 128;
constexpr auto kWatchLookBack = 100ms;
constexpr auto kWatchTick = 500ms;
constexpr auto kStreamIdleWait = 200ms;

struct Position {
  base::Time time = base::kZeroTime;  // zero: nothing sent yet
  std::vector<std::string> ids;       // sent at exactly `time`

  bool Seen(const Entry& e) const {
    if (base::IsZero(time)) return false;
    if (e.Timestamp < time) return true;
    return e.Timestamp == time && std::find(ids.begin(), ids.end(), e.ID) != ids.end();
  }
  void Add(const Entry& e) {
    if (base::IsZero(time) || e.Timestamp > time) {
      time = e.Timestamp;
      ids.clear();
    }
    ids.push_back(e.ID);
  }
};

// Matching entries not sent yet, from the position (or `start` before
// anything was sent) up to `end` (zero: open), oldest first.
Result<std::vector<Entry>> QueryUnsent(const base::Context& ctx, sqlite::Pool& db, Filter filter,
                                       const Position& position, base::Time start, base::Time end,
                                       int64_t limit) {
  base::Time from = base::IsZero(position.time) ? start : position.time;
  filter.TimeRange.reset();
  if (!base::IsZero(from) || !base::IsZero(end)) filter.TimeRange = TimeRange{from, end};
  internal::WhereClause where = internal::BuildWhereClause(filter);
  std::string sql = fmt::format("SELECT {} FROM events{}", internal::kEntryColumns, where.text);
  if (!base::IsZero(position.time) && !position.ids.empty()) {
    base::json::Json ids = position.ids;
    sql += where.text.empty() ? " WHERE " : " AND ";
    sql += "NOT (timestamp = ? AND id IN (SELECT value FROM json_each(?)))";
    where.values.emplace_back(base::UnixMicros(position.time));
    where.values.emplace_back(base::json::Encode(ids));
  }
  sql += " ORDER BY timestamp ASC, id ASC";
  if (limit > 0) {
    sql += " LIMIT ?";
    where.values.emplace_back(limit);
  }
  auto fail = [](const Error& err) { return Fail(Wrap(err, "query journal")); };
  auto conn = db.Acquire(ctx);
  if (!conn) return fail(conn.error());
  auto interrupt = (*conn)->InterruptOnCancel(ctx);
  auto stmt = (*conn)->PrepareCached(sql);
  if (!stmt) return fail(stmt.error());
  if (Status st = stmt->BindValues(where.values); !st) return fail(st.error());
  std::vector<Entry> entries;
  while (true) {
    auto row = stmt->Step();
    if (!row) return fail(row.error());
    if (!*row) break;
    entries.push_back(internal::ScanEntry(*stmt));
  }
  return entries;
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

namespace internal {

Result<JournalCursor> ParseJournalCursor(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  if (text.empty()) return JournalCursor{};
  size_t bar = text.find('|');
  if (bar == std::string_view::npos) return Fail(Error("journal: invalid cursor format"));
  std::string_view number = text.substr(0, bar);
  std::string_view digits = number;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int64_t micros = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), micros);
  if (digits.empty() || (digits.front() == '-' && number.front() == '+') || ec != std::errc() ||
      end != digits.data() + digits.size()) {
    std::string why =
        ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
    return Fail(Wrap(Error(fmt::format("parsing {}: {}", base::Quote(number), why)),
                     "journal: invalid cursor timestamp"));
  }
  return JournalCursor{base::FromUnixMicros(micros), std::string(text.substr(bar + 1))};
}

}  // namespace internal

Result<EntryFeed> SQLiteJournal::Watch(const base::Context& ctx, const Filter& filter) {
  auto feed = std::make_shared<base::Channel<Entry>>(kWatchCapacity);
  std::shared_ptr<base::Clock> clk = clock();
  Position start;
  start.time = clk->Now() - std::chrono::duration_cast<base::Time::duration>(kWatchLookBack);
  // The task holds the pool and the clock, never the journal: a closed
  // journal makes its next query fail, which ends it.
  std::thread([ctx, db = db_, clk, feed, filter, position = std::move(start)]() mutable {
    // The caller's limit is the page size; an offset would skip entries for
    // good on a live feed, so it is not applied.
    int64_t page = filter.Limit;
    while (!ctx.Done()) {
      if (!clk->SleepFor(ctx, kWatchTick)) break;
      bool full = true;
      while (full) {
        auto entries =
            QueryUnsent(ctx, *db, filter, position, base::kZeroTime, base::kZeroTime, page);
        if (!entries) {
          feed->Close();
          return;
        }
        full = page > 0 && static_cast<int64_t>(entries->size()) >= page;
        for (Entry& e : *entries) {
          if (position.Seen(e)) continue;
          position.Add(e);
          if (!feed->Push(ctx, std::move(e))) {
            feed->Close();
            return;
          }
        }
      }
    }
    feed->Close();
  }).detach();
  return feed;
}

Result<EntryFeed> SQLiteJournal::Stream(const base::Context& ctx, const std::string& cursor_text,
                                        const Filter& filter) {
  QUIRN_ASSIGN_OR_RETURN(internal::JournalCursor cursor, internal::ParseJournalCursor(cursor_text));
  Filter query = filter;
  query.Limit = 0;
  query.Offset = 0;
  base::Time start = filter.TimeRange ? filter.TimeRange->Start : base::kZeroTime;
  base::Time end = filter.TimeRange ? filter.TimeRange->End : base::kZeroTime;
  if (!base::IsZero(start) && (base::IsZero(cursor.Time) || start > cursor.Time)) {
    cursor.Time = start;
    cursor.ID.clear();
  }
  Position position;
  position.time = cursor.Time;
  if (!base::IsZero(cursor.Time) && !cursor.ID.empty()) {
    // The entries of the cursor's own microsecond up to the cursor's id were
    // seen; all of them when the id is not among them.
    Position none;
    Filter at = query;
    at.TimeRange.reset();
    auto same = QueryUnsent(ctx, *db_, at, none, cursor.Time, cursor.Time, 0);
    if (!same) {
      position.ids = {cursor.ID};
    } else {
      for (const Entry& e : *same) {
        position.ids.push_back(e.ID);
        if (e.ID == cursor.ID) break;
      }
    }
  }
  auto feed = std::make_shared<base::Channel<Entry>>(kStreamCapacity);
  std::shared_ptr<base::Clock> clk = clock();
  std::thread([ctx, db = db_, clk, feed, query, position = std::move(position), start,
               end]() mutable {
    while (!ctx.Done()) {
      auto entries = QueryUnsent(ctx, *db, query, position, start, end, kStreamPage);
      if (!entries) break;
      bool sent = false;
      for (Entry& e : *entries) {
        if (!base::IsZero(end) && e.Timestamp > end) {
          feed->Close();
          return;
        }
        if (position.Seen(e)) continue;
        position.Add(e);
        if (!feed->Push(ctx, std::move(e))) {
          feed->Close();
          return;
        }
        sent = true;
      }
      if (sent) continue;
      // Caught up: past the end of the range there is nothing more to wait for.
      if (!base::IsZero(end) && clk->Now() > end) break;
      if (!clk->SleepFor(ctx, kStreamIdleWait)) break;
    }
    feed->Close();
  }).detach();
  return feed;
}

}  // namespace quirn::journal
