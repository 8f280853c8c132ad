// road_seed: the rows of one road in a platform database that holds the
// schema (see seed.h), for the run command.
//
//   ROAD_SENDER_PASSWORD=.. ROAD_RECIPIENT_PASSWORD=.. road_seed --dsn USER:PASS@tcp(HOST:PORT)/DB --code CODE --zone-id HEX --zone-key-file PATH
//             --zone-url URL [--salt-file PATH] [--sender ACCOUNT] [--recipient ACCOUNT]
//
// Prints the ids made as one JSON line. Exit status 0 on success, 1 on a
// failure, 2 for unusable arguments.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "tests/e2e/road_client/seed.h"

namespace {

const char* Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> opt;
  for (int i = 1; i + 1 < argc; i += 2) opt[argv[i]] = argv[i + 1];
  if (argc % 2 == 0 || !opt.count("--dsn") || !opt.count("--zone-id") || !opt.count("--zone-key-file") ||
      !opt.count("--zone-url")) {
    std::fprintf(stderr, "usage: road_seed --dsn DSN --code CODE --zone-id HEX --zone-key-file PATH --zone-url URL "
                         "[--salt-file PATH] [--sender ACCOUNT] [--recipient ACCOUNT]\n");
    return 2;
  }
  tarni::e2e::SeedSpec s;
  if (opt.count("--code")) s.manager_code = opt["--code"];
  s.zone_id = opt["--zone-id"];
  s.zone_key = tarni::e2e::ReadSecretFile(opt["--zone-key-file"]);
  s.zone_url = opt["--zone-url"];
  if (opt.count("--salt-file")) s.password_salt = tarni::e2e::ReadSecretFile(opt["--salt-file"]);
  if (opt.count("--sender")) s.sender_account = opt["--sender"];
  if (opt.count("--recipient")) s.recipient_account = opt["--recipient"];
  s.sender_password = Env("ROAD_SENDER_PASSWORD");
  s.recipient_password = Env("ROAD_RECIPIENT_PASSWORD");
  auto d = tarni::utils::db::Database::Open("mysql", opt["--dsn"], {.utc = true});
  if (!d.ok()) {
    std::fprintf(stderr, "road_seed: %s\n", d.error().ToString().c_str());
    return 1;
  }
  auto ids = tarni::e2e::SeedRoad(**d, s);
  if (!ids.ok()) {
    std::fprintf(stderr, "road_seed: %s\n", ids.error().ToString().c_str());
    return ids.error().kind == tarni::utils::ErrorKind::kInvalidArgument ? 2 : 1;
  }
  std::printf("%s\n", ids->ToJson().dump().c_str());
  return 0;
}
