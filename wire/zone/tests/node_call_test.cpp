// The credential of the zone's calls to a node: what it takes and refuses.
#include "wire/zone/node_call.h"

#include <gtest/gtest.h>

#include "utils/utils/jwt/jwt.h"
#include "wire/zone/records.h"

namespace tarni::zone::msg {
namespace {

// Holds the digest, not the password, as CheckNodeCall expects.
const NodeCallIdentity kMe{"aaaaaaaaaaaaaaaaaaaaaaaa", "5f881b4e3be2aae22be5f039", NodePasswordDigest("pw-1")};

// Dereferences without a test, so it is for tokens whose making succeeds.
std::string Bearer(const utils::Result<std::string>& t) { return "Bearer " + *t; }

// Starts from one header that passes, so that the refusals below come from the change made in each
// case and not from a broken base.
TEST(NodeCall, OnlyTheZonesCredentialForThisNodePasses) {
  const std::string good = Bearer(NodeCallToken(kMe.zone_id, kMe.node_id, kMe.password_digest));
  EXPECT_TRUE(CheckNodeCall(good, kMe).ok());
  // Header cases alter the form or sign other claims or another key; the last two keep the good
  // header and empty a field of the node's identity. "signed with the password itself" puts "pw-1"
  // where the digest belongs in the key.
  struct Case {
    const char* name;
    std::string header;
    NodeCallIdentity me;
  } cases[] = {
      {"none", "", kMe},
      {"lower-case scheme", "bearer " + good.substr(7), kMe},
      {"two blanks", "Bearer  " + good.substr(7), kMe},
      {"trailing blank", good + " ", kMe},
      {"not a token", "Bearer x.y.z", kMe},
      {"another node's password", Bearer(NodeCallToken(kMe.zone_id, kMe.node_id, NodePasswordDigest("pw-2"))), kMe},
      {"another node", Bearer(NodeCallToken(kMe.zone_id, "5f224f93a773c4d19d582727", kMe.password_digest)), kMe},
      {"another zone", Bearer(NodeCallToken("bbbbbbbbbbbbbbbbbbbbbbbb", kMe.node_id, kMe.password_digest)), kMe},
      {"signed with the password itself",
       Bearer(utils::jwt::SignHS256({{"iss", kMe.zone_id}, {"aud", kMe.node_id}}, std::string(kNodeCallSalt) + "pw-1")),
       kMe},
      {"two audiences",
       Bearer(utils::jwt::SignHS256({{"iss", kMe.zone_id}, {"aud", {kMe.node_id, "x"}}},
                                    std::string(kNodeCallSalt) + kMe.password_digest)),
       kMe},
      {"the node before its login", good, {"", kMe.node_id, kMe.password_digest}},
      {"the node without a password", good, {kMe.zone_id, kMe.node_id, ""}},
  };
  for (const auto& c : cases) {
    auto st = CheckNodeCall(c.header, c.me);
    // ASSERT and not EXPECT, because error() is read next and needs a failed status.
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error().kind, utils::ErrorKind::kPermission) << c.name;
    // "Bearer " has 7 characters, so substr(7) is the bare token of the good header.
    EXPECT_EQ(st.error().message.find(good.substr(7)), std::string::npos) << "the token is never in the text";
  }
  // The making side refuses empty parts too, before it signs.
  EXPECT_FALSE(NodeCallToken("", kMe.node_id, kMe.password_digest).ok());
  EXPECT_FALSE(NodeCallToken(kMe.zone_id, kMe.node_id, "").ok());
}

TEST(StorageNames, SlashAtNulAndEmptyAreRefused) {
  for (const std::string& ok : {std::string("d1"), std::string("my share"), std::string("a.b-c_d")})
    EXPECT_TRUE(ValidStorageName(ok)) << ok;
  // The explicit length 3 keeps the NUL and the "b". Without it the string would be "a", which is
  // a valid name.
  for (const std::string& bad : {std::string(""), std::string("a@b"), std::string("@"), std::string("a/b"),
                                 std::string("a\0b", 3)})
    EXPECT_FALSE(ValidStorageName(bad)) << bad;
}

}  // namespace
}  // namespace tarni::zone::msg
