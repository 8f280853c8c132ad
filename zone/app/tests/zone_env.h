/*
 * Brings up a zone program for a test and gives the helpers to talk to it over HTTP. ZoneEnv
 * prepares the database, the Redis key prefix and the profile; StartServing then stores the
 * identity, writes the profile and starts the program, so a test that needs other settings changes
 * profile before that call. Call sends a request to a URL built by ZoneEnv::Api and folds the
 * outcome into an Answer, while ZoneToken signs with the same key that Identity stores by default.
 */
#pragma once
// The real zone binary on a temporary root, a database of its own (MariaDB
// or SQLite) with its tables and identity, and the test Redis under a key
// prefix of its own.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "utils/testing/program.h"
#include "utils/utils/http/client.h"
#include "utils/utils/jwt/jwt.h"
#include "utils/testing/temp_db.h"
#include "utils/testing/test_env.h"
#include "zone/models/models.h"
#include "wire/zone/node_call.h"

namespace tarni::zone::testing {

using tarni::testing::Profile;

inline constexpr const char* kZoneId = "5f1a2b3c4d5e6f7a8b9c0d1e";
inline constexpr const char* kZoneKey = "zone-secret-key-123";
inline constexpr const char* kRegisterKey = "test-register-key";
// The header a registration carries the operator's key in.
inline std::pair<std::string, std::string> RegisterKeyHeader(const std::string& key = kRegisterKey) {
  return {msg::kRegisterKeyHeader, key};
}

struct ZoneEnv {
  explicit ZoneEnv(const std::string& driver)
      : db(driver, "zapp"), prog(TARNI_ZONE_BIN, "tarni3/zone"), prefix(tarni::testing::UniqueName("zt") + ":") {
    // EXPECT rather than ASSERT, because a fatal assertion returns from the function and a
    // constructor cannot do that.
    EXPECT_TRUE(models::SyncTables(db.db()).ok());
    profile = Profile{
        {"log", {{"level", "7"}}},
        {"log.syslog", {{"enable", "false"}}},
        {"redis", {{"url", tarni::testing::RequireRedisUrl()}, {"key_prefix", prefix}}},
        {"db", {{"driver", db.driver()}, {"source", db.source()}, {"utc", "true"}}},
        {"global", {{"mode", "express"}}},
        {"archive", {}},
        {"api", {{"addr", "127.0.0.1:" + std::to_string(prog.port())}, {"node_register_key", kRegisterKey}}},
        {"rpc", {{"service_key", "test-service-key"}}},
    };
  }
  void Identity(const std::string& id = kZoneId, const std::string& key = kZoneKey) {
    // The values are pasted into the JSON text unescaped, so id and key must not hold quotes or
    // backslashes.
    ASSERT_TRUE(models::PutConfig(db.db(), "zone", R"({"id":")" + id + R"(","key":")" + key + R"("})").ok());
  }
  // Identity, profile, start, serving.
  void StartServing() {
    Identity();
    prog.WriteProfile(profile);
    prog.Start();
    ASSERT_TRUE(prog.WaitServing()) << prog.Log();
  }
  std::string Api(const std::string& path) const { return prog.Url() + "/zone/api/v1" + path; }

  // Declared before prog, so it is destroyed after it.
  tarni::testing::TempDatabase db;
  tarni::testing::ProgramRunner prog;
  std::string prefix;
  Profile profile;
};

using nlohmann::json;
namespace http = utils::http;

struct Answer {
  int status = 0;
  std::string body;
  // Parses without exceptions: a body that is not JSON gives a discarded value.
  json Json() const { return json::parse(body, nullptr, false); }
};

inline Answer Call(const std::string& method, const std::string& url, const std::string& body,
                   std::vector<std::pair<std::string, std::string>> headers = {}) {
  http::HeaderMap h;
  for (auto& [k, v] : headers) h[k].push_back(v);
  if (!body.empty()) h["Content-Type"].push_back("application/json");
  auto r = http::CallAPI(method, url, body, &h, std::chrono::seconds(20));
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
  // A call that got no HTTP answer is reported as a test failure and returns status 0.
  return r.ok() ? Answer{r->status, r->body} : Answer{};
}

// A transfer service's token for this zone (aud = the zone id).
inline std::string ZoneToken(const json& aud, const std::string& key = kZoneKey) {
  return *utils::jwt::SignHS256({{"iss", "center1"}, {"aud", aud}},
                                std::string(utils::jwt::kDefaultZoneTokenSalt) + key);
}

}  // namespace tarni::zone::testing
