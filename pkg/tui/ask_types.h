// The ask screen's records, held by the shell's model.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/time.h"
#include "pkg/client/records.h"

namespace quirn::tui {

// One question and its outcome.
struct askTurn {
  std::string Query;
  // Absent until answered, and on failure.
  std::shared_ptr<const client::AskResponse> Response;
  std::optional<Error> Err;
  // When appended; replaced by when the answer or failure arrived.
  base::Time Time = base::kZeroTime;
  std::vector<client::AskTrace> Traces;
};

// The content lines (from 0, inclusive) of one drawn result box.
struct resultBounds {
  int startLine = 0;
  int endLine = 0;
  int turnIndex = 0;
  int resultIndex = 0;
  std::string title;
  std::string summary;
  std::string exchangeID;
};

struct codeMatchPos {
  int turnIdx = 0;
  int resultIdx = 0;
  int matchIdx = 0;
  bool operator==(const codeMatchPos&) const = default;
};

}  // namespace quirn::tui
