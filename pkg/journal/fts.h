// The full-text index of an episode: file contents as each exchange left them
// and the texts of each exchange, in two FTS5 tables of the journal database.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/sqlite/pool.h"

namespace quirn::journal {

// One search hit; lower Rank (BM25) is more relevant.
struct FTSResult {
  std::string ExchangeID;
  std::string FilePath;
  double Rank = 0;
};

// Creates file_content_fts and decision_text_fts when absent, and the tables
// that find their rows by key (filled from the rows already there).
Status CreateFTS5Tables(sqlite::Pool& db);

// Replaces the indexed content of (exchange, path).
Status IndexFileContent(const base::Context& ctx, sqlite::Pool& db, const std::string& exchange_id,
                        const std::string& file_path, const std::string& content);
// Moves the path's content indexed under `from_key` (the key a change gets
// before its exchange is known: the file's document, or "" for a file that
// had none yet) to `exchange_id`, replacing what that
// exchange had indexed for the path. Nothing to move is no error.
Status AttributeFileContent(const base::Context& ctx, sqlite::Pool& db,
                            const std::string& file_path, const std::string& from_key,
                            const std::string& exchange_id);
// Removes the path's rows of every exchange; a blank path does nothing.
Status DeleteFileContent(const base::Context& ctx, sqlite::Pool& db, const std::string& file_path);
// Replaces the indexed texts of one exchange.
Status IndexDecisionText(const base::Context& ctx, sqlite::Pool& db, const std::string& exchange_id,
                         const std::string& user_prompt, const std::string& agent_reply,
                         const std::string& inferred_intent);
// Searches file contents, most relevant first. Every word of `query` is
// matched as a literal term (a trailing "*" asks for a prefix match); a
// query with no words gives no hits. A negative limit means no limit.
Result<std::vector<FTSResult>> SearchFileContentFTS(const base::Context& ctx, sqlite::Pool& db,
                                                    std::string_view query, int64_t limit);

// Full-text writes kept to be made inside a transaction of their owner's, so
// they share its commit instead of each committing on its own.
class FTSWrites {
 public:
  bool empty() const { return writes_.empty(); }
  // Makes the kept writes, in order, through the open transaction's
  // connection; they stay kept, so the owner can run them again when its
  // transaction has to be repeated.
  Status Apply(sqlite::Connection& conn) const;
  // Keeps `other`'s writes after these.
  void Append(FTSWrites&& other);

 private:
  friend class FTSWriteCapture;
  friend struct FTSWriteAccess;
  std::vector<std::function<Status(sqlite::Connection&)>> writes_;
};

// While one lives, IndexFileContent, DeleteFileContent and IndexDecisionText
// called on this thread for `db` add their work to `into` and return at once;
// the work is stored when the owner of `into` applies it and commits.
class FTSWriteCapture {
 public:
  FTSWriteCapture(const sqlite::Pool& db, FTSWrites& into);
  ~FTSWriteCapture();
  FTSWriteCapture(const FTSWriteCapture&) = delete;
  FTSWriteCapture& operator=(const FTSWriteCapture&) = delete;

 private:
  FTSWriteCapture* outer_;
  const sqlite::Pool* db_;
  FTSWrites* into_;
  friend struct FTSWriteAccess;
};

namespace internal {

Status CreateFTS5Tables(sqlite::Connection& conn);
// The MATCH expression for a user's query: every token quoted; empty when the
// query holds no token.
std::string SanitizeFTSQuery(std::string_view text);
std::string SanitizeFTSToken(std::string_view token);

}  // namespace internal
}  // namespace quirn::journal
