// The daemon's default factories, where they build a room's component.
#include <gtest/gtest.h>

#include <string>

#include "pkg/base/files.h"
#include "pkg/base/path.h"
#include "pkg/service/components.h"
#include "pkg/sqlite/test_util.h"

namespace quirn::service {
namespace {

TEST(DefaultFactoriesTest, SideDatabaseOpensTheFile) {
  const std::string dir = base::MakeTempDir("", "quirn-factories-").value();
  const std::string folder = base::path::Join(dir, "nested/.quirn");
  ServiceFactories factories = DefaultFactories();
  ASSERT_TRUE(factories.SideDatabase);
  auto db = factories.SideDatabase(folder);
  ASSERT_TRUE(db) << db.error().message();
  DBExchange exchange;
  exchange.ExchangeID = "s:0";
  exchange.SessionID = "s";
  ASSERT_TRUE((*db)->UpsertExchange(exchange));
  ASSERT_TRUE((*db)->Close());

  // Read back through a connection of its own.
  auto pool = sqlite::Pool::Create(base::path::Join(folder, "ambrel.db"), {});
  EXPECT_EQ(sqlite::testing::QueryText(*pool, "SELECT exchange_id FROM exchanges"), "s:0");
  (void)pool->Close();
  (void)base::RemoveAll(dir);
}

}  // namespace
}  // namespace quirn::service
