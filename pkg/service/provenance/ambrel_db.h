// The side trace database <root>/.quirn/ambrel.db: a flat copy of the agent
// sessions and exchanges, and the trace index (which line ranges of which
// files each exchange wrote at each commit) with its progress marker. One
// file per project, shared by all episodes. Times are whole Unix seconds.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/time.h"
#include "pkg/sqlite/pool.h"

namespace quirn::service {

// The rows the daemon core fills the database with, and the small interface
// it writes them through (built by the side-database factory).
struct DBSession {
  std::string SessionID;
  std::string AgentType;
  base::Time StartedAt = base::kZeroTime;
  std::string ActorHost;
  std::string ActorUsername;
};

struct DBExchange {
  std::string ExchangeID;
  std::string SessionID;
  int64_t Index = 0;
  base::Time Timestamp = base::kZeroTime;
  std::string AgentType;
  std::string AgentModel;
  std::string ActorHost;
  std::string ActorUsername;
  std::string UserPrompt;
  std::string AgentReply;
};

class AmbrelDB {
 public:
  virtual ~AmbrelDB() = default;
  virtual Status UpsertSession(const DBSession& session) = 0;
  virtual Status UpsertExchange(const DBExchange& exchange) = 0;
  // The exchange as the newest session update left it; none when unknown.
  virtual Result<std::optional<DBExchange>> GetExchange(const std::string& exchange_id) {
    (void)exchange_id;
    return std::optional<DBExchange>();
  }
  // Closes the database handle.
  virtual Status Close() = 0;
};

struct ExchangeFileRange {
  std::string ExchangeID;
  std::string CommitSHA;
  std::string FilePath;
  int64_t LineStart = 0;  // 1-based; 0 with LineEnd 0 for the whole file
  int64_t LineEnd = 0;    // inclusive
};

// The database behind the AmbrelDB seam, with the readers
// and the trace index's own operations. Statements take no cancellation: only
// the busy timeout bounds their wait. Every value is bound as a parameter.
// One connection serves every caller of a handle; after Close every call
// fails.
class SQLiteAmbrelDB final : public AmbrelDB {
 public:
  explicit SQLiteAmbrelDB(std::shared_ptr<sqlite::Pool> db, std::string path)
      : db_(std::move(db)), path_(std::move(path)) {}

  Status Close() override;
  const std::string& Path() const { return path_; }

  Status UpsertSession(const DBSession& session) override;
  Status UpsertExchange(const DBExchange& exchange) override;
  Result<std::optional<DBSession>> GetSession(const std::string& session_id);
  Result<std::optional<DBExchange>> GetExchange(const std::string& exchange_id) override;
  // Ordered by index.
  Result<std::vector<DBExchange>> GetExchangesForSession(const std::string& session_id);
  Result<int64_t> ExchangeCount();
  Result<int64_t> SessionCount();

  // Empty when no marker was ever stored.
  Result<std::string> GetLastIndexedCommit();
  Status SetLastIndexedCommit(const std::string& commit_sha);
  // A row with the same exchange, commit, file and start stays as it was.
  Status InsertExchangeFileRange(const std::string& exchange_id, const std::string& commit_sha,
                                 const std::string& file_path, int64_t line_start,
                                 int64_t line_end);
  // Ordered by file path, then start line.
  Result<std::vector<ExchangeFileRange>> GetFileRangesForExchange(const std::string& exchange_id);
  // The ranges of every exchange whose id begins with `prefix`, by SQLite's
  // LIKE (ASCII case folded; % and _ in the prefix are wildcards), same order.
  Result<std::vector<ExchangeFileRange>> GetFileRangesForExchangePrefix(const std::string& prefix);
  // Every commit that has at least one range row.
  Result<std::set<std::string>> GetIndexedCommits();

 private:
  std::shared_ptr<sqlite::Pool> db_;
  std::string path_;
};

// Opens <directory>/ambrel.db, creating the folder and the schema as needed.
Result<std::shared_ptr<SQLiteAmbrelDB>> OpenAmbrelDB(const std::string& directory);

}  // namespace quirn::service
