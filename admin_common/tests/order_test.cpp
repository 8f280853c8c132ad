/*
 * Checks how a list's order keys become an ORDER BY clause and which keys are refused. Each key
 * list goes through BuildOrderBy with a rule that says what may be sorted on; a key reaches the
 * SQL as a permitted column or a fixed name expression, and one bad key refuses the whole list.
 * The unique column is added at the end, in the last key's direction, unless a key already names
 * it. ValidateOrderKeys is held to the same refusals.
 */
#include <gtest/gtest.h>

#include "admin_common/domain/repos/order.h"
#include "admin_common/infras/repos/db_repos.h"

namespace tarni::admin {
namespace {

TEST(OrderKeys, OnlyWhitelistedColumnsAndFixedNameExpressionsReachTheSql) {
  const OrderRule& zones = ZoneOrderRule();
  struct Case {
    std::vector<std::string> keys;
    const char* want;  // nullptr: refused
  } cases[] = {
      {{}, ""},
      {{"name"}, " ORDER BY CONVERT(name using gbk) ASC,id ASC"},
      {{"-name"}, " ORDER BY CONVERT(name using gbk) DESC,id DESC"},
      {{"company_name"}, " ORDER BY CONVERT(name using gbk) ASC,id ASC"},
      {{"-create_at"}, " ORDER BY create_at DESC,id DESC"},
      {{"type desc", "id"}, " ORDER BY type DESC,id ASC"},
      {{"id ASC"}, " ORDER BY id ASC"},  // the unique column already orders ties
      {{"-id", "name"}, " ORDER BY id DESC,CONVERT(name using gbk) ASC"},
      {{"name;drop"}, nullptr},
      {{"id desc,(select 1)"}, nullptr},
      {{"-secret_key"}, nullptr},
      {{"secret_key"}, nullptr},
      {{"id", "no_such_column"}, nullptr},
      {{"-"}, nullptr},
      {{""}, nullptr},
      {{"id sideways"}, nullptr},
      {{"name desc; drop table zone"}, nullptr},
      {{"CONVERT(name using gbk)"}, nullptr},
  };
  for (const auto& c : cases) {
    // Brackets keep an empty key visible in a failure message: a list with one empty key shows as
    // [] and a list without keys as nothing.
    std::string shown;
    for (const auto& k : c.keys) shown += "[" + k + "]";
    auto r = BuildOrderBy(zones, c.keys);
    if (c.want == nullptr) {
      ASSERT_FALSE(r.ok()) << shown << " -> " << *r;
      EXPECT_EQ(r.error().code, kInvalidOrderKeyCode) << shown;
      EXPECT_TRUE(r.error().Is(utils::ErrorKind::kInvalidArgument)) << shown;
      EXPECT_FALSE(ValidateOrderKeys(zones, c.keys).ok()) << shown;
    } else {
      ASSERT_TRUE(r.ok()) << shown << ": " << r.error().message;
      EXPECT_EQ(*r, c.want) << shown;
    }
  }
}

TEST(OrderKeys, SecretColumnsAreInNoWhitelist) {
  // A name unknown to a rule is refused just like a secret one, so the same names can be tried on
  // each rule.
  for (const OrderRule* rule : {&ZoneOrderRule(), &SecurityGroupOrderRule(), &SecurityGroupMembersOrderRule()}) {
    for (const char* k : {"password", "-password", "secret_key", "key"})
      EXPECT_FALSE(ValidateOrderKeys(*rule, {k}).ok()) << k;
  }
  // Member lists convert the user name column.
  EXPECT_EQ(*BuildOrderBy(SecurityGroupMembersOrderRule(), {"-user_name"}),
            " ORDER BY CONVERT(user_name using gbk) DESC,user_id DESC");
}

}  // namespace
}  // namespace tarni::admin
