// road_zone_wait: waits until a node is online at a zone, for the run
// command (scripts/run.sh) to say when the road can run.
//
//   road_zone_wait --zone URL --zone-id HEX --zone-key-file PATH [--code CODE] [--timeout SECONDS]
//
// Asks the zone's node list (GET /zone/api/v1/nodes, signed as a manage
// centre signs it) twice a second. Exit status 0 once a node is online, 1
// when none is within the time-out (default 60 s), 2 for unusable arguments.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/e2e/road_client/seed.h"
#include "utils/utils/http/client.h"
#include "utils/utils/jwt/jwt.h"

int main(int argc, char** argv) {
  namespace http = tarni::utils::http;
  namespace jwt = tarni::utils::jwt;
  std::map<std::string, std::string> opt;
  for (int i = 1; i + 1 < argc; i += 2) opt[argv[i]] = argv[i + 1];
  if (argc % 2 == 0 || !opt.count("--zone") || !opt.count("--zone-id") || !opt.count("--zone-key-file")) {
    std::fprintf(stderr, "usage: road_zone_wait --zone URL --zone-id HEX --zone-key-file PATH [--code CODE] "
                         "[--timeout SECONDS]\n");
    return 2;
  }
  const std::string key = tarni::e2e::ReadSecretFile(opt["--zone-key-file"]);
  const std::string code = opt.count("--code") ? opt["--code"] : "tarni-local";
  const int timeout = opt.count("--timeout") ? std::atoi(opt["--timeout"].c_str()) : 60;
  auto token = jwt::SignHS256({{"iss", code}, {"aud", opt["--zone-id"]}}, std::string(jwt::kDefaultZoneTokenSalt) + key);
  if (key.empty() || !token.ok()) {
    std::fprintf(stderr, "road_zone_wait: no zone key to sign with\n");
    return 2;
  }
  http::HeaderMap h;
  h["Authorization"] = {"Bearer " + *token};
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
  while (std::chrono::steady_clock::now() < end) {
    auto a = http::CallAPI("GET", opt["--zone"] + "/zone/api/v1/nodes", "", &h, std::chrono::seconds(5));
    if (a.ok() && a->status == 200) {
      auto v = nlohmann::json::parse(a->body, nullptr, false);
      if (v.is_object() && v.contains("nodes") && v["nodes"].is_array())
        for (const auto& n : v["nodes"])
          if (n.is_object() && n.value("is_online", false)) {
            std::printf("%s\n", n.value("id", "").c_str());
            return 0;
          }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return 1;
}
