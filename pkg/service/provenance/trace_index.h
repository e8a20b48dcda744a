// The trace index: the line ranges of the exchanges notes of the project's
// commits, copied into the side trace database so that a trace needs no note
// reads, and the mapping of a range recorded at a past commit to the lines of
// the working tree that hold that code now.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/log/log.h"
#include "pkg/service/provenance/ambrel_db.h"

namespace quirn::service {

// Where a recorded range lies now: 1-based current lines, both inclusive;
// Start and End 0 and Exists false when none of its lines is found.
struct CurrentLineRange {
  std::string FilePath;
  std::string CommitSHA;
  int64_t Start = 0;
  int64_t End = 0;
  bool Exists = false;
};

// Keeps nothing between calls: what is indexed lives in the database, so
// builders over different handles continue from each other's work. Two
// builds at once may index the same commit; the rows are inserted or ignored.
class TraceIndexBuilder {
 public:
  TraceIndexBuilder(std::shared_ptr<SQLiteAmbrelDB> db, std::string project_root);

  // Indexes every commit with an exchanges note that has no range row yet,
  // in listing order; a commit that fails is logged and tried again by the
  // next build. Fails only when the database cannot be read or the marker
  // of the last indexed commit cannot be written.
  Status BuildIndex();
  // The annotated commits of the exchanges notes, in listing order.
  Result<std::vector<std::string>> getCommitsWithNotes();
  // One row per line range of every file of the commit's note (0, 0 for a
  // file without ranges); fails when the note cannot be read or decoded.
  Status indexCommit(const std::string& commit);

 private:
  std::shared_ptr<SQLiteAmbrelDB> db_;
  std::string project_root_;
  log::Logger logger_;
};

std::unique_ptr<TraceIndexBuilder> NewTraceIndexBuilder(std::shared_ptr<SQLiteAmbrelDB> db,
                                                        std::string project_root);

// Maps lines `start`..`end` of `file_path` as of `commit_sha` (the full name,
// as blame prints it) to the file's current lines through git blame; (0, 0)
// stands for the whole file. Never fails: what cannot be mapped has Exists
// false.
CurrentLineRange MapHistoricalToCurrentLines(const std::string& root, const std::string& commit_sha,
                                             const std::string& file_path, int64_t start,
                                             int64_t end);

}  // namespace quirn::service
