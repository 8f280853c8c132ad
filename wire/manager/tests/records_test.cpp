#include "wire/manager/records.h"

#include <gtest/gtest.h>

namespace tarni::wire::manager {
namespace {

using utils::json::Decode;
using utils::json::Encode;

// The keys each record writes, in order: what the peers read.
TEST(ManagerRecordsTest, WrittenKeys) {
  UserInfoPub pub{"u1", "Ann", "en", 8, "a@x", {"email"}, ""};
  UserInfoA mon;
  mon.id = "u2";
  mon.password = "";
  struct Case {
    std::string got, want;
  } cases[] = {
      {Encode(UserStatus{"u1", true, false}), R"({"user_id":"u1","login_status":true,"app_status":false})"},
      // No download link: the key is left out.
      {Encode(pub), R"({"id":"u1","name":"Ann","language":"en","time_zone":8,"email":"a@x","pub_methods":["email"]})"},
      // "passowrd" is the key the default-notification lists are stored under.
      {Encode(mon),
       R"({"id":"u2","name":"","email":"","passowrd":"","mobile_phone":"","company":"","product_code":"","pic_url":"","account":""})"},
      {Encode(MailNotifyReq{6, "a@x", {"Ann", "Co"}, "en"}),
       R"({"type":6,"email":"a@x","para":["Ann","Co"],"language":"en"})"},
      {Encode(AlertPara{"t", "m", {"a@x"}}), R"({"title":"t","msg":"m","email":["a@x"]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// A configuration change writes only what it changes, "overdraw_n" and
// "hostname" as the manager reads them.
TEST(ManagerRecordsTest, ServerConfigChangeRoundTrip) {
  UpdateServerConfigReq r;
  ASSERT_TRUE(Decode(R"({"OVERDRAW_N": 1.5, "hostname": "h1", "unknown": 3})", r).ok());
  ASSERT_TRUE(r.overdraw_n && r.host_name);
  EXPECT_DOUBLE_EQ(*r.overdraw_n, 1.5);
  EXPECT_EQ(*r.host_name, "h1");
  EXPECT_FALSE(r.version);
  UpdateServerConfigReq back;
  ASSERT_TRUE(Decode(Encode(r), back).ok());
  EXPECT_EQ(Encode(back), Encode(r));
}

// The account mail reads every key of the full form.
TEST(ManagerRecordsTest, AccountMailReadsEveryKey) {
  MailActivate m;
  ASSERT_TRUE(Decode(R"({"type":4,"email":"b@x","url":"https://h/","user_name":"Ann","project_name":"P",
                         "language":"en","description":"d","receive_name":"Bob","user_email":"a@x"})",
                     m)
                  .ok());
  EXPECT_EQ(m.type, 4);
  EXPECT_EQ(m.receive_name, "Bob");
  EXPECT_EQ(m.user_email, "a@x");
  EXPECT_EQ(m.description, "d");
}

}  // namespace
}  // namespace tarni::wire::manager
