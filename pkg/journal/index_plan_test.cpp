// Which indexes the journal's and the outbox's statements use. Every index
// costs each append a b-tree insert (pages in the log); one that no query
// uses is pure cost. The plans are taken of the statements exactly as the
// journal builds them, for every filter field alone and for the filters
// that the system's callers pass, on a journal with realistic rows.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "pkg/base/files.h"
#include "pkg/journal/internal.h"
#include "pkg/journal/sample_entries.h"
#include "pkg/journal/sqlite_journal.h"
#include "pkg/outbox/store.h"
#include "pkg/sqlite/test_util.h"

namespace quirn::journal {
namespace {

using base::Context;

// Times are in microseconds. SetUp writes row i at kT0 plus i seconds, so the 3000 rows span about
// 50 minutes from here.
constexpr int64_t kT0 = 1'760'000'000'000'000;
constexpr int64_t kMinute = 60'000'000;

// The indexes that nothing should need: the file-path one is served by the
// longer file-time index, and no statement looks at the others' columns.
const std::set<std::string> kUnused = {"idx_events_filepath", "idx_events_correlation",
                                       "idx_events_source_episode", "idx_events_source_exchange",
                                       "idx_outbox_topic_type"};

// The values are bound in the order of the placeholders in sql. The name appears only in failure
// messages.
struct Statement {
  std::string name;
  std::string sql;
  std::vector<sqlite::Value> values;
};

// Lets a filter be written inline as an argument. The callback has run by the time this returns,
// so lambdas may capture loop variables by reference.
Filter F(std::function<void(Filter&)> set) {
  Filter f;
  set(f);
  return f;
}

// The Query and Count statements of a filter, as the journal builds them.
void AddFilter(std::vector<Statement>& out, const std::string& name, const Filter& filter) {
  // The text follows the table name with no space between, so it must bring its own leading space
  // and WHERE, or be empty when the filter sets no condition.
  internal::WhereClause where = internal::BuildWhereClause(filter);
  std::string order = internal::NormalizeOrderBy(filter.OrderBy).value();
  Statement query{name,
                  fmt::format("SELECT {} FROM events{} ORDER BY {}", internal::kEntryColumns,
                              where.text, order),
                  where.values};
  // A limit of zero means no LIMIT clause at all. Its value is added last because its placeholder
  // ends the statement.
  if (filter.Limit > 0) {
    query.sql += " LIMIT ?";
    query.values.emplace_back(filter.Limit);
  }
  out.push_back(query);
  // The count takes the condition's values as built, without the limit, which went only into the
  // query's own copy. Each filter thus adds two statements, and the planner may choose differently
  // for them, since a count needs no entry columns and no sort.
  out.push_back({name + " (count)", "SELECT COUNT(*) FROM events" + where.text, where.values});
}

// Builds the list once as plain text and values, with no database involved, so the same statements
// can be planned under each set of indexes and compared by position.
std::vector<Statement> Statements() {
  const std::string path = "src/module1/file2.cc";
  // One minute wide, from minute 10 to minute 11, which falls on sample rows 600 to 660. The range
  // is a small part of the table, so an index on time has something to gain.
  const TimeRange around{base::FromUnixMicros(kT0 + 10 * kMinute),
                         base::FromUnixMicros(kT0 + 11 * kMinute)};
  std::vector<Statement> out;
  // Every field alone.
  AddFilter(out, "nothing set", {});
  AddFilter(out, "ids", F([](Filter& f) { f.IDs = {"a", "b", "c"}; }));
  AddFilter(out, "source", F([](Filter& f) { f.Source = "filesystem"; }));
  AddFilter(out, "type", F([](Filter& f) { f.Type = "file_change"; }));
  AddFilter(out, "file path", F([&](Filter& f) { f.FilePath = path; }));
  AddFilter(out, "exchange", F([](Filter& f) { f.ExchangeID = "x"; }));
  AddFilter(out, "session", F([](Filter& f) { f.SessionID = "s"; }));
  AddFilter(out, "agent type", F([](Filter& f) { f.AgentType = "claude-code"; }));
  AddFilter(out, "agent model", F([](Filter& f) { f.AgentModel = "m"; }));
  AddFilter(out, "actor host", F([](Filter& f) { f.ActorHost = "h"; }));
  AddFilter(out, "actor user", F([](Filter& f) { f.ActorUsername = "u"; }));
  AddFilter(out, "change type", F([](Filter& f) { f.ChangeType = "rename"; }));
  AddFilter(out, "operation", F([](Filter& f) { f.Operation = "start"; }));
  AddFilter(out, "parent", F([](Filter& f) { f.ParentID = "p"; }));
  AddFilter(out, "restore", F([](Filter& f) { f.RestoreID = "r"; }));
  AddFilter(out, "matched", F([](Filter& f) { f.Matched = false; }));
  AddFilter(out, "processed", F([](Filter& f) { f.Processed = false; }));
  AddFilter(out, "processed true", F([](Filter& f) { f.Processed = true; }));
  // The end is left at its default, so this asks for everything from the start time on, unlike the
  // closed range after it.
  AddFilter(out, "since", F([&](Filter& f) { f.TimeRange = TimeRange{around.Start, {}}; }));
  AddFilter(out, "range", F([&](Filter& f) { f.TimeRange = around; }));
  AddFilter(out, "source episode (no condition)", F([](Filter& f) { f.SourceEpisode = "e"; }));
  AddFilter(out, "source exchange (no condition)", F([](Filter& f) { f.SourceExchange = "x"; }));
  // With no condition to search by, an index can help here only by supplying the order. The second
  // order adds id to break ties between equal timestamps.
  for (const char* order : {"timestamp DESC", "timestamp ASC, id ASC"}) {
    AddFilter(out, fmt::format("nothing set, {}", order), F([&](Filter& f) {
                f.OrderBy = order;
                f.Limit = 100;
              }));
  }
  // What the callers pass.
  AddFilter(out, "correlation poll", F([](Filter& f) {
              f.Source = "filesystem";
              f.Matched = false;
              f.Processed = false;
              f.Limit = 100;
            }));
  // The correlation poll narrowed to one path, with no limit and in a fixed order.
  AddFilter(out, "stream duplicates", F([&](Filter& f) {
              f.Source = "filesystem";
              f.FilePath = path;
              f.Matched = false;
              f.Processed = false;
              f.OrderBy = "timestamp ASC, id ASC";
            }));
  // The path is compared for equality and the time by range, so an index that leads with the path
  // and continues with the time can serve both.
  AddFilter(out, "hints of an event", F([&](Filter& f) {
              f.Source = "agent";
              f.Type = "provenance_hint";
              f.FilePath = path;
              f.Matched = false;
              f.TimeRange = around;
            }));
  // The two lookups differ only in the processed flag, so they are planned as a pair.
  for (bool processed : {false, true}) {
    AddFilter(out, processed ? "upgrade candidates" : "reverse candidates", F([&](Filter& f) {
                f.Source = "filesystem";
                f.Type = "file_change";
                f.FilePath = path;
                f.Matched = false;
                f.Processed = processed;
                f.TimeRange = around;
                f.OrderBy = "timestamp DESC";
              }));
  }
  AddFilter(out, "entry by id", F([](Filter& f) {
              f.IDs = {"a"};
              f.Limit = 1;
            }));
  AddFilter(out, "session ownership", F([&](Filter& f) {
              f.Source = "agent";
              f.Type = "provenance_hint";
              f.SessionID = "s";
              f.FilePath = path;
              f.Limit = 10;
            }));
  AddFilter(out, "last lifecycle", F([](Filter& f) {
              f.Type = "lifecycle";
              f.Operation = "start";
              f.OrderBy = "timestamp DESC";
              f.Limit = 1;
            }));
  // The path goes into the operation field here and not into the file path, so an index on file
  // paths cannot serve this lookup.
  AddFilter(out, "rename source", F([&](Filter& f) {
              f.Type = "file_change";
              f.ChangeType = "rename";
              f.Operation = path;
              f.Limit = 1;
            }));
  AddFilter(out, "entry of a version", F([&](Filter& f) {
              f.Type = "file_change";
              f.FilePath = path;
              f.Limit = 5;
            }));
  // Three lookups of one shape that differ only in the type. The types are not equally common
  // among the sample rows, so with statistics the planner may treat them differently.
  for (const char* type : {"decision_enrichment", "provenance_hint", "file_change"}) {
    AddFilter(out, fmt::format("{} of an exchange", type), F([&](Filter& f) {
                f.Type = type;
                f.ExchangeID = "x";
                f.Limit = 1;
              }));
  }
  AddFilter(out, "exchange metadata", F([](Filter& f) {
              f.ExchangeID = "x";
              f.Limit = 10;
            }));
  AddFilter(out, "session summaries", F([](Filter& f) {
              f.Type = "session_enrichment";
              f.SessionID = "s";
              f.OrderBy = "timestamp DESC";
            }));
  // A range open at the end, combined with equality on type and agent.
  AddFilter(out, "session listing", F([&](Filter& f) {
              f.Type = "session_enrichment";
              f.AgentType = "claude-code";
              f.TimeRange = TimeRange{around.Start, {}};
              f.Limit = 50;
            }));
  AddFilter(out, "earliest hint of a session", F([](Filter& f) {
              f.Type = "provenance_hint";
              f.SessionID = "s";
              f.Limit = 1;
            }));
  AddFilter(out, "all enrichments", F([](Filter& f) { f.Type = "decision_enrichment"; }));
  AddFilter(out, "rebuild", F([](Filter& f) {
              f.Type = "file_change";
              f.Matched = true;
            }));
  AddFilter(out, "listing page", F([&](Filter& f) {
              f.Source = "filesystem";
              f.Type = "file_change";
              f.TimeRange = around;
              f.OrderBy = "timestamp DESC";
              f.Limit = 100;
            }));
  AddFilter(out, "listing by agent and session", F([](Filter& f) {
              f.AgentType = "claude-code";
              f.SessionID = "s";
              f.Limit = 100;
            }));
  AddFilter(out, "listing by parent", F([](Filter& f) {
              f.ParentID = "p";
              f.Limit = 100;
            }));
  // The live feeds' poll, past an earlier position.
  {
    // Put together by hand because the exclusion of ids already seen at one timestamp is added
    // outside the filter. The filter has to set a condition, since the text appended after it
    // starts with AND and needs a WHERE before it.
    Filter f;
    f.Source = "filesystem";
    f.TimeRange = TimeRange{around.Start, {}};
    internal::WhereClause where = internal::BuildWhereClause(f);
    Statement poll{"feed poll",
                   fmt::format("SELECT {} FROM events{} AND NOT (timestamp = ? AND id IN (SELECT "
                               "value FROM json_each(?))) ORDER BY timestamp ASC, id ASC LIMIT ?",
                               internal::kEntryColumns, where.text),
                   where.values};
    // Bound after the filter's own values, in the order the placeholders appear: the timestamp,
    // the JSON array of ids, then the limit.
    poll.values.emplace_back(kT0);
    poll.values.emplace_back(std::string(R"(["a"])"));
    poll.values.emplace_back(int64_t{100});
    out.push_back(poll);
  }
  // Fixed statements of the journal and the outbox.
  out.push_back({"latest",
                 fmt::format("SELECT {} FROM events ORDER BY timestamp DESC LIMIT 1",
                             internal::kEntryColumns),
                 {}});
  out.push_back({"mark", "UPDATE events SET processed_at = ? WHERE id = ?", {int64_t{1}, "a"}});
  out.push_back({"compact", "DELETE FROM events WHERE timestamp < ?", {kT0}});
  out.push_back({"unsynced",
                 "SELECT id FROM events e WHERE e.type = 'file_change' AND e.id NOT IN (SELECT "
                 "value FROM git_sync, json_each(git_sync.entry_ids)) ORDER BY e.timestamp ASC",
                 {}});
  // SQLite considers a partial index only where the statement's condition implies the index's own.
  // The old topic and type index covers rows with published = 0, so this statement and the pending
  // count are ones that could pick it.
  out.push_back({"claim",
                 "UPDATE outbox_messages SET published = 2, attempts = attempts + 1 WHERE id = "
                 "(SELECT id FROM outbox_messages WHERE published = 0 AND (next_attempt_at <= ?1 "
                 "OR next_attempt_at > ?2) ORDER BY id LIMIT 1) RETURNING id",
                 {kT0, kT0}});
  out.push_back({"pending", "SELECT COUNT(*) FROM outbox_messages WHERE published = 0", {}});
  out.push_back(
      {"reset claimed", "UPDATE outbox_messages SET published = 0 WHERE published = 2", {}});
  out.push_back({"delivered", "DELETE FROM outbox_messages WHERE id = ?", {int64_t{1}}});
  out.push_back({"lowest pending", "SELECT MIN(id) FROM outbox_messages", {}});
  return out;
}

// The indexes named in the plan of `s`, and the plan's text.
std::pair<std::set<std::string>, std::string> Plan(sqlite::Pool& db, const Statement& s) {
  auto conn = db.Acquire(Context::Background());
  EXPECT_TRUE(conn);
  // EXPLAIN QUERY PLAN only reports the plan. The updates and deletes in the list therefore change
  // no rows, and the later plans see the same data.
  auto stmt = (*conn)->Prepare("EXPLAIN QUERY PLAN " + s.sql);
  EXPECT_TRUE(stmt) << s.name << ": " << stmt.error().message();
  // The failure is already recorded. An empty set and text let the caller go on to the other
  // statements.
  if (!stmt) return {};
  EXPECT_TRUE(stmt->BindValues(s.values));
  std::set<std::string> used;
  std::string text;
  // Matches both plain and covering use: "SEARCH events USING INDEX idx_events_file_time (...)"
  // gives idx_events_file_time. A search by INTEGER PRIMARY KEY names no index and is not matched.
  static const std::regex kIndex(R"(USING (?:COVERING )?INDEX (\w+))");
  // An error while stepping ends the loop just as the last row does, leaving the plan read up to
  // there.
  while (stmt->Step().value_or(false)) {
    // The plan's columns are id, parent, an unused one and the detail text, so the text is at
    // index 3.
    std::string detail = stmt->ColumnText(3);
    text += detail + "; ";
    for (std::sregex_iterator it(detail.begin(), detail.end(), kIndex), end; it != end; ++it) {
      used.insert((*it)[1]);
    }
  }
  return {used, text};
}

// Journal and outbox live in one database file, so a single pool can plan the statements of both.
// The file is built anew for each test.
class IndexPlanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = base::MakeTempDir("", "quirn-plans-").value();
    auto journal = NewSQLiteJournal(dir_ + "/journal.db");
    ASSERT_TRUE(journal) << journal.error().message();
    journal_ = *journal;
    // Opened on the journal's own pool, so the outbox tables exist in the same file before any
    // outbox statement is planned. The store itself is used only to fill them.
    auto store = outbox::NewStore(journal_->DB(), nullptr, {});
    ASSERT_TRUE(store) << store.error().message();
    // Rows of every kind the system writes, enough for the planner's
    // statistics to mean something.
    testing::SampleEntries samples(7);
    auto ctx = Context::Background();
    for (int64_t i = 0; i < 3000; ++i) {
      Entry e = samples.Next(kT0 + i * 1'000'000);
      // Every 50th row becomes a service row, 30 of them lifecycle and 30 session_enrichment. Of
      // the others, multiples of 37 become decision_enrichment: 82 multiples below 3000, less 0
      // and 1850, which the first branch takes, leaves 80. These types stay rare beside the sample
      // entries.
      if (i % 50 == 0) {
        e.Source = "service";
        e.Type = i % 100 == 0 ? "lifecycle" : "session_enrichment";
        e.Operation = "start";
      } else if (i % 37 == 0) {
        e.Source = "enrichment_service";
        e.Type = "decision_enrichment";
      }
      // Thirds and halves overlap so that every mix of matched and processed occurs: of each six
      // rows one is both, one only matched, two only processed and two neither.
      e.Matched = i % 3 == 0;
      if (i % 2 == 0) e.ProcessedAt = base::FromUnixMicros(kT0 + i * 1'000'000 + 5);
      ASSERT_TRUE(journal_->Append(ctx, e));
      // Every tenth row also queues a message, which gives the outbox 300 rows.
      if (i % 10 == 0) ASSERT_TRUE((*store)->Enqueue(ctx, {"journal.entry", "appended", "{}", {}}));
    }
  }
  void TearDown() override {
    // The fixture gives up its hold on the journal before the directory with the database file is
    // removed.
    journal_.reset();
    (void)base::RemoveAll(dir_);
  }

  // Also runs statements that return no rows, such as ANALYZE or CREATE INDEX, where the result is
  // ignored. Results are text, so a count is compared with "0".
  std::string Sql(std::string_view sql) { return sqlite::testing::QueryText(*journal_->DB(), sql); }

  std::string dir_;
  std::shared_ptr<SQLiteJournal> journal_;
};

// Plans each statement without the old indexes and again with them, first before and then after
// ANALYZE. An old index that gets picked fails the test, except the file-path one when the
// file-time index serves the statement in its absence.
TEST_F(IndexPlanTest, NoStatementNeedsTheDroppedIndexes) {
  // The dropped indexes, made again as older files still have them.
  const std::map<std::string, std::string> old = {
      {"idx_events_filepath", "events(file_path)"},
      {"idx_events_correlation", "events(correlation_id)"},
      {"idx_events_source_episode", "events(source_episode)"},
      {"idx_events_source_exchange", "events(source_exchange_id)"},
      {"idx_outbox_topic_type", "outbox_messages(topic, type) WHERE published = 0"},
  };
  // Also a precondition for what follows: an index already present under one of these names would
  // spoil the plans meant to be without it and make its CREATE INDEX fail.
  for (const auto& name : kUnused) {
    EXPECT_EQ(Sql(fmt::format("SELECT COUNT(*) FROM sqlite_master WHERE name = '{}'", name)), "0")
        << name << " is still made for new files";
  }
  const std::vector<Statement> statements = Statements();
  // The order matters: statistics stay in the database once ANALYZE has run, so the pass without
  // them has to come first.
  for (bool analyzed : {false, true}) {
    if (analyzed) Sql("ANALYZE");
    std::vector<std::pair<std::set<std::string>, std::string>> without;
    // Taken before the old indexes are made. The entry at position i belongs to statement i, which
    // the comparison below relies on.
    for (const Statement& s : statements) without.push_back(Plan(*journal_->DB(), s));
    for (const auto& [name, on] : old) Sql(fmt::format("CREATE INDEX {} ON {}", name, on));
    // Run again because the first ANALYZE came before the old indexes existed and so recorded
    // nothing about them.
    if (analyzed) Sql("ANALYZE");
    for (size_t i = 0; i < statements.size(); ++i) {
      auto [used, text] = Plan(*journal_->DB(), statements[i]);
      std::set<std::string> old_used;
      for (const auto& name : used) {
        if (kUnused.contains(name)) old_used.insert(name);
      }
      // Carries both plans, so a failure can be understood without running the planner by hand.
      const std::string label =
          fmt::format("{} ({}): with the old indexes: {}\nwithout: {}", statements[i].name,
                      analyzed ? "analyzed" : "no statistics", text, without[i].second);
      // The file-path index may be picked when present, but then the
      // file-time index serves the same condition once it is gone.
      for (const auto& name : old_used) {
        // Being picked is not enough to fail here. What counts is that the plan without it uses
        // the file-time index and does not fall back to a scan or some unrelated index.
        if (name == "idx_events_filepath") {
          EXPECT_TRUE(without[i].first.contains("idx_events_file_time")) << label;
        } else {
          ADD_FAILURE() << name << " serves a statement: " << label;
        }
      }
      // When no old index is named, their mere presence must not have changed the plan, so the two
      // texts have to be equal. When one is named the texts differ anyway, and the loop above has
      // judged it.
      if (old_used.empty()) EXPECT_EQ(without[i].second, text) << label;
    }
    // Restores the indexes of a new file, so the next pass takes its plans without the old ones
    // and can create them again.
    for (const auto& [name, on] : old) Sql(fmt::format("DROP INDEX {}", name));
  }
}

}  // namespace
}  // namespace quirn::journal
