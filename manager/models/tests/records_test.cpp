/*
 * Pins the exact JSON of the manager's records and the exact text of its cache keys against
 * literals, with neither a database nor Redis. Whole-text comparisons fix the order of the fields
 * as well as their names, so reordering a record's fields can fail a test. The record tests cover
 * writing, then reading, then agreement with the records that other programs declare for the same
 * data. The last test covers the key builders and the masking of keys for traces.
 */
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "manager/models/keys.h"
#include "manager/models/records.h"

namespace tarni::manager {
namespace {

// The keys that peers and stored values expect, spelling included.
TEST(Records, WriteTheirPeculiarKeysExactly) {
  // Strings left unset are written as "" rather than dropped, so the full key list appears even
  // for a nearly empty user.
  UserInfoA a;
  a.id = "u";
  a.password = "p";
  EXPECT_EQ(json::Encode(a),
            R"({"id":"u","name":"","email":"","passowrd":"p","mobile_phone":"","company":"","product_code":"",)"
            R"("pic_url":"","account":""})");
  UserQuotaDetail d;
  d.ticket_id = "t1";
  // 28 is the length of the expected prefix; the rest of the record is not checked here.
  EXPECT_EQ(json::Encode(d).substr(0, 28), R"({"ticked_id":"t1","traffic":)");
  ZoneA z{"z", "n", "http://zone", "d", "k", 2};
  EXPECT_EQ(json::Encode(z),
            R"({"id":"z","name":"n","Host":"http://zone","description":"d","secret_key":"k","type":2})");
  // The same zone without the secret: the key is missing altogether, not written empty.
  Zone plain{"z", "n", "http://zone", "d", 0};
  EXPECT_EQ(json::Encode(plain), R"({"id":"z","name":"n","Host":"http://zone","description":"d","type":0})");
  Company c;
  c.id = "c";
  c.description = "desc";
  // This field is written as "expire", and description gets a capital letter, so member names are
  // no guide to the keys.
  c.expire_at = 5;
  EXPECT_EQ(json::Encode(c),
            R"({"id":"c","name":"","pic_url":"","Description":"desc","account_quota":0,"create_at":"",)"
            R"("update_at":"","storage_quota":0,"expire":5,"token_api":""})");
  EXPECT_EQ(json::Encode(AdminUser{"root", "r@x.org"}), R"({"Name":"root","Email":"r@x.org"})");
  ProjectLogOPs logs;
  logs.project_log_data.push_back(LogOp{});
  EXPECT_EQ(json::Encode(logs).substr(0, 19), R"({"ProjectLogData":[)");
  // Debt, register period and bought total are left out while they are 0, whereas the available
  // traffic and used size are written even as 0. Once set, each appears at its own fixed place,
  // the debt between the two sizes.
  UserQuota q;
  q.user_id = "u";
  EXPECT_EQ(json::Encode(q), R"({"user_id":"u","available_traffic":0,"use_size":0,"calculate_dt":"","detail":[]})");
  q.debt_traffic = 3;
  q.register_period = 1.5;
  q.traffic_buy_all = 7;
  EXPECT_EQ(json::Encode(q), R"({"user_id":"u","available_traffic":0,"debt_traffic":3,"use_size":0,)"
                             R"("calculate_dt":"","detail":[],"register_period":1.5,"traffic_buy_all":7})");
  ServerConfig sc;
  sc.over_draw_n = 1.5;
  EXPECT_NE(json::Encode(sc).find(R"("over_draw_n":1.5)"), std::string::npos);
  // The unset request is written as null and keeps its key.
  ActiveApp app;
  app.user_id = "u";
  EXPECT_EQ(json::Encode(app), R"({"req":null,"user_id":"u","token":""})");
}

TEST(Records, ReadKeysWithoutRegardToCaseAndSkipTheFieldsThatNeverTravel) {
  Company c;
  // "description" fills the field that is written as "Description", and "HOST", which this record
  // does not have, is skipped without an error.
  ASSERT_TRUE(json::Decode(R"({"description":"lower","HOST":"x"})", c).ok());
  EXPECT_EQ(c.description, "lower");
  ZoneA z;
  ASSERT_TRUE(json::Decode(R"({"host":"http://h"})", z).ok());
  EXPECT_EQ(z.host, "http://h");

  UserQuotaInsert t;
  // The field is cut off in both directions: 99 is not written, and the 5 in the text below is not
  // read, so it stays 0.
  t.dt = 99;
  t.ticket_id = "t";
  const std::string text = json::Encode(t);
  EXPECT_EQ(text.find("\"dt\""), std::string::npos);
  UserQuotaInsert back;
  ASSERT_TRUE(json::Decode(R"({"ticket_id":"t","dt":5})", back).ok());
  EXPECT_EQ(back.dt, 0);

  // Only "overdraw_n" sets the overdraft factor of a change.
  UpdateServerConfigReq r1, r2;
  // This is the spelling under which ServerConfig writes the factor. In a change request it is an
  // unknown key, so sending the configuration's own text back leaves the factor untouched.
  ASSERT_TRUE(json::Decode(R"({"over_draw_n":2.5})", r1).ok());
  EXPECT_FALSE(r1.overdraw_n.has_value());
  ASSERT_TRUE(json::Decode(R"({"overdraw_n":2.5})", r2).ok());
  ASSERT_TRUE(r2.overdraw_n.has_value());
  EXPECT_EQ(*r2.overdraw_n, 2.5);

  // Absent and null alike leave an optional field unset; a given empty value is a value.
  UpdateUserReq u;
  ASSERT_TRUE(json::Decode(R"({"user_id":"u","email":null,"company":""})", u).ok());
  EXPECT_FALSE(u.email.has_value());
  ASSERT_TRUE(u.company.has_value());
  EXPECT_EQ(*u.company, "");
  UserReq mine;
  // Unset fields vanish from this record, unlike the user record above, which writes them as empty
  // strings.
  mine.pic_url = "p";
  EXPECT_EQ(json::Encode(mine), R"({"pic_url":"p"})");
}

TEST(Records, AMemberKeepsItsPermissionAtTheTopLevel) {
  // In C++ the permission is a nested object, but its fields are written straight into the
  // member's own object. Its role and the member's role_id are separate keys, and both are set
  // here.
  UserInfo2 m;
  m.permission.role = 1;
  m.id = "u";
  m.role_id = 1;
  ProjectUsers users;
  users.user_list.push_back(m);
  EXPECT_EQ(json::Encode(users), R"({"UserList":[{"role":1,"operation":0,"upload_max_bps":0,"download_max_bps":0,)"
                                 R"("is_hide":0,"id":"u","name":"","role_id":1,"settings_id":""}]})");
}

// Records that share a key list with a peer's record write it alike: the
// user the manager answers other programs is its full row less the digest
// and the completion flag, the workspace counts differ only in the
// administrators' key, and the transfer service reads every name and limit
// of the manager's workspace.
TEST(Records, SharedKeyListsMatchThePeersRecords) {
  // The fields set here besides the two to be removed get the same values in the peer's answer, so
  // only those two can make the texts differ.
  UserInfoEx full;
  full.id = "u";
  full.password = "d";
  full.is_complete = 1;
  full.sg_id = "g";
  full.role = 2;
  wire::manager::UserAnswer answer;
  answer.id = "u";
  answer.sg_id = "g";
  answer.role = 2;
  std::string text = json::Encode(full);
  // Each piece includes its trailing comma, so cutting it out leaves well-formed text with no gap.
  // The exact values matter, because the search is for the literal text.
  for (std::string own : {R"("password":"d",)", R"("is_complete":1,)"}) {
    auto at = text.find(own);
    ASSERT_NE(at, std::string::npos) << own;
    text.erase(at, own.size());
  }
  EXPECT_EQ(text, json::Encode(answer));

  // Nine different numbers reveal any two counts that have changed places. The replaced length 11
  // is "admin_num" with its two quotes.
  std::string counts = json::Encode(ProjectStat{1, 2, 3, 4, 5, 6, 7, 8, 9});
  counts.replace(counts.find("\"admin_num\""), 11, "\"admins_num\"");
  EXPECT_EQ(counts, json::Encode(transfer::msg::ProjectStat{1, 2, 3, 4, 5, 6, 7, 8, 9}));

  // The manager's workspace is encoded here and decoded into the transfer service's record below.
  // A key that the reader does not know would be skipped silently, so the values are compared one
  // by one.
  Project p;
  p.id = "w";
  p.name = "n";
  p.description = "d";
  p.zone_id = "z";
  p.zone_name = "Z";
  p.pkg_expire = 1;
  p.pkg_expire_after_download = 2;
  p.allow_pkg_level_expiration = 1;
  p.max_segs_num = 3;
  p.min_seg_size = 4;
  p.max_seg_size = 5;
  p.max_upload_bandwidth = 6;
  p.max_download_bandwidth = 7;
  p.save_mode = 2;
  p.creater = {"u", "Ann"};
  p.create_at = 9;
  p.company_id = "c";
  p.company_name = "C";
  transfer::msg::Project got;
  ASSERT_TRUE(json::Decode(json::Encode(p), got).ok());
  EXPECT_EQ(std::tie(got.id, got.name, got.description, got.zone_id, got.zone_name, got.company_id, got.company_name,
                     got.creater.id, got.creater.name),
            std::tie(p.id, p.name, p.description, p.zone_id, p.zone_name, p.company_id, p.company_name, p.creater.id,
                     p.creater.name));
  // Braced initialisation rejects narrowing, hence the casts on the sizes and bandwidths. The
  // expected numbers follow the same order as the fields.
  EXPECT_EQ((std::vector<int64_t>{got.pkg_expire, got.pkg_expire_after_download, got.allow_pkg_level_expiration,
                                  got.max_segs_num, int64_t(got.min_seg_size), int64_t(got.max_seg_size),
                                  int64_t(got.max_upload_bandwidth), int64_t(got.max_download_bandwidth),
                                  got.save_mode, got.create_at}),
            (std::vector<int64_t>{1, 2, 1, 3, 4, 5, 6, 7, 2, 9}));
}

TEST(Keys, TraceTokenFamiliesWithoutTheirSecret) {
  const std::string uid = "5f1e2d3c4b5a697887766554";
  const std::string secret = "0123456789abcdef0123456789abcdef01234567";
  // The user id stays readable while the 40-character secret becomes three stars. Families without
  // a user id keep only their prefix, and keys that hold no secret come back unchanged.
  struct Case {
    std::string key, traced;
  } cases[] = {
      {"tm_tk__" + uid + "_" + secret, "tm_tk__" + uid + "_***"},
      {"tm_prt__" + uid + "_" + secret, "tm_prt__" + uid + "_***"},
      {"tm_in__1_" + uid + "_" + secret, "tm_in__1_" + uid + "_***"},
      {"tm_ic__" + secret, "tm_ic__***"},
      {"tm_urts" + secret, "tm_urts***"},
      {"tm_tkpd" + secret, "tm_tkpd***"},
      {"tm_ui__" + uid, "tm_ui__" + uid},
      {"tm_gza_z1", "tm_gza_z1"},
  };
  for (const auto& c : cases) EXPECT_EQ(keys::TraceableKey(c.key), c.traced) << c.key;
  // Masking is for traces only: the key actually used still holds the whole secret.
  EXPECT_EQ(keys::Token(uid + "_" + secret), "tm_tk__" + uid + "_" + secret);
  // The name holds no user id, so the crediting of all users shares a single lock.
  EXPECT_EQ(keys::LockCalTraffic(), "nv_lck__CalTraffic");
  EXPECT_EQ(keys::ProjectLog("w", "2020-01-01 00:00:00", "2020-02-01 00:00:00"),
            "tm_gpl__w_2020-01-01 00:00:00_2020-02-01 00:00:00");
  EXPECT_TRUE(keys::IsObjectId(uid));
  // An object id is exactly 24 lowercase hexadecimal digits. The rejected texts are empty, a lone
  // star, a star in the last of 24 places, capital letters, and 25 digits. The star is a wildcard
  // in Redis key patterns.
  for (const char* bad : {"", "*", "5f1e2d3c4b5a69788776655*", "5F1E2D3C4B5A697887766554", "5f1e2d3c4b5a6978877665541"})
    EXPECT_FALSE(keys::IsObjectId(bad)) << bad;
}

}  // namespace
}  // namespace tarni::manager
