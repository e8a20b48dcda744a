// Test helper: the rows of a query as text, for compact assertions.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "pkg/base/context.h"
#include "pkg/sqlite/pool.h"

namespace quirn::sqlite::testing {

// Runs `sql` on a connection of `pool`; columns are joined with "|", rows
// with "\n", and NULL is shown as "NULL". With `first_row_only`, only the
// first row.
inline std::string QueryText(Pool& pool, std::string_view sql, bool first_row_only = false) {
  auto conn = pool.Acquire(base::Context::Background());
  EXPECT_TRUE(conn);
  if (!conn) return "";
  auto stmt = (*conn)->Prepare(sql);
  EXPECT_TRUE(stmt) << stmt.error().message();
  std::string out;
  while (stmt && stmt->Step().value_or(false)) {
    if (!out.empty()) out += "\n";
    for (int i = 0; i < stmt->ColumnCount(); ++i) {
      if (i > 0) out += "|";
      out += stmt->IsNull(i) ? "NULL" : stmt->ColumnText(i);
    }
    if (first_row_only) break;
  }
  return out;
}

}  // namespace quirn::sqlite::testing
