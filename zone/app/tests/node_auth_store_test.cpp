// The node-token check of the real zone program when the node table cannot
// be read: a store that fails is a 500 with its errno, never a refusal; a
// node id the table does not hold stays a 401.
#include <gtest/gtest.h>

#include "zone/app/tests/zone_env.h"

namespace tarni::zone::testing {
namespace {

class ZoneNodeAuthStore : public ::testing::TestWithParam<const char*> {};

TEST_P(ZoneNodeAuthStore, UnreadableNodeTableIs500NotARefusal) {
  ZoneEnv e(GetParam());
  e.StartServing();
  ASSERT_FALSE(HasFatalFailure());
  auto token = utils::jwt::SignHS256({{"iss", "5f00000000000000000000aa"}}, "any");
  ASSERT_TRUE(token.ok());
  const std::vector<std::pair<std::string, std::string>> auth = {{"Authorization", "Bearer " + *token}};
  auto unknown = Call("POST", e.Api("/nodes/keepalive"), "{}", auth);
  EXPECT_EQ(unknown.status, 401) << unknown.body;
  ASSERT_TRUE(e.db.db().Exec("DROP TABLE node").ok());
  for (const char* path : {"/nodes/keepalive", "/nodes/tasks/state"}) {
    SCOPED_TRACE(path);
    auto a = Call("POST", e.Api(path), path == std::string("/nodes/keepalive") ? "{}" : "[]", auth);
    EXPECT_EQ(a.status, 500) << a.body;
    EXPECT_EQ(a.Json().value("errno", 0), 151) << a.body;
  }
  EXPECT_EQ(e.prog.Stop(), 0) << e.prog.Log();
}

INSTANTIATE_TEST_SUITE_P(Drivers, ZoneNodeAuthStore, ::testing::Values("mysql", "sqlite3"));

}  // namespace
}  // namespace tarni::zone::testing
