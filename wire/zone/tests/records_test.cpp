// Wire form of the zone API records.
#include <gtest/gtest.h>

#include "wire/zone/records.h"

namespace tarni::zone::msg {
namespace {

// Tells a body without node information from one whose values happen to be zero: {"cpu_usage":0}
// has info, {"other":1} has none.
TEST(ZoneRecords, KeepaliveCarriesInfoOnlyWithItsKeys) {
  // has_info counts when ok is true, and cpu when has_info is true; elsewhere they are fillers.
  struct Case {
    const char* body;
    bool ok, has_info;
    int64_t cpu;
  } cases[] = {
      {"{}", true, false, 0},
      {R"({"cpu_usage":0})", true, true, 0},
      {R"({"CPU_Usage":7,"other":1})", true, true, 7},
      {R"({"other":1})", true, false, 0},
      {"", false, false, 0},
      {"[]", false, false, 0},
      {R"({"cpu_usage":"x"})", false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    NodeKeepaliveReq r;
    auto e = DecodeKeepalive(c.body, r);
    EXPECT_EQ(e.ok(), c.ok) << (e.ok() ? std::string("decoded") : e.error().message);
    // After a refused body the record is not looked at.
    if (!c.ok) continue;
    EXPECT_EQ(r.info.has_value(), c.has_info);
    if (r.info) EXPECT_EQ(r.info->cpu_usage, c.cpu);
  }
  EXPECT_EQ(EncodeKeepalive({}), "{}");
}

TEST(ZoneRecords, RegisterLoginAndEdit) {
  NodeRegisterReq reg;
  ASSERT_TRUE(DecodeRegister(R"({"type":"common","priority":2})", reg).ok());
  EXPECT_FALSE(reg.has_aws);
  // The empty map is left out by kOmitEmpty, and has_aws is not part of the JSON form.
  EXPECT_EQ(json::Encode(reg), R"({"priority":2,"type":"common"})");
  NodeRegisterReq aws;
  // An empty object still counts as present, while the null below does not.
  ASSERT_TRUE(DecodeRegister(R"({"type":"aws","aws":{}})", aws).ok());
  EXPECT_TRUE(aws.has_aws);
  NodeRegisterReq null_aws;
  ASSERT_TRUE(DecodeRegister(R"({"type":"aws","aws":null})", null_aws).ok());
  EXPECT_FALSE(null_aws.has_aws);

  NodeLoginRsp rsp{"tok", "z1"};
  EXPECT_EQ(json::Encode(rsp), R"({"Token":"tok","zone_id":"z1"})");
  NodeLoginRsp back;
  // Written as "Token" but read in any case.
  ASSERT_TRUE(json::Decode(R"({"token":"t2"})", back).ok());
  EXPECT_EQ(back.token, "t2");

  NodeEdit none, empty_desc;
  ASSERT_TRUE(json::Decode("{}", none).ok());
  EXPECT_FALSE(none.description || none.rx_bandwidth || none.public_address || none.tx_bandwidth);
  // An empty text and a 0 are values to store, unlike the absent keys above.
  ASSERT_TRUE(json::Decode(R"({"description":"","rx_bandwidth":0})", empty_desc).ok());
  EXPECT_EQ(empty_desc.description, "");
  EXPECT_EQ(empty_desc.rx_bandwidth, 0u);
}

}  // namespace
}  // namespace tarni::zone::msg
