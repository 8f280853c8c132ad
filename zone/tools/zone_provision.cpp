// zone_provision --id HEX --key-file PATH [--center CODENAME=URL]... [--bucket ID]...
// Reads the zone's profiles ([db] driver and source) as the zone does and
// writes its identity, transfer services and buckets. Exit status 0 on
// success, 1 on a failure, 2 for unusable arguments or profiles.
#include <cstdio>
#include <string>
#include <vector>

#include "utils/utils/db/db.h"
#include "zone/settings/settings.h"
#include "zone/tools/provision.h"

int main(int argc, char** argv) {
  namespace settings = tarni::zone::settings;
  std::vector<std::string> args(argv + 1, argv + argc);
  auto p = tarni::zone::tools::ParseArgs(args);
  if (!p.ok()) {
    std::fprintf(stderr, "zone_provision: %s\n", p.error().message.c_str());
    return 2;
  }
  tarni::utils::config::IniFile ini;
  if (auto e = settings::InitConfig(&ini); !e.empty()) {
    std::fprintf(stderr, "zone_provision: %s\n", e.c_str());
    return 2;
  }
  settings::Settings s;
  settings::InitStores(ini, &s);
  auto d = tarni::utils::db::Database::Open(s.db_driver, s.db_source, {.utc = s.db_utc});
  if (!d.ok()) {
    std::fprintf(stderr, "zone_provision: %s\n", d.error().message.c_str());
    return 1;
  }
  if (auto st = tarni::zone::tools::Apply(**d, *p); !st.ok()) {
    std::fprintf(stderr, "zone_provision: %s\n", st.error().message.c_str());
    return 1;
  }
  std::printf("zone_provision: zone %s, %zu transfer service(s), %zu bucket(s)\n", p->zone_id.c_str(),
              p->centers.size(), p->buckets.size());
  return 0;
}
