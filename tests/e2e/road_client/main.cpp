// road_client: one package's road by hand.
//
//   road_client upload   --manager URL --transfer URL --account A --password P
//                        --project WORKSPACE_ID --file PATH [--to USER_ID]...
//                        [--backend 0|1] [--ubexcp PATH] [--work DIR]
//   road_client download --manager URL --transfer URL --account A --password P
//                        --file-id ID --out PATH [--backend 0|1] [--ubexcp PATH] [--work DIR]
//   road_client events   --manager URL --transfer URL --account A --password P
//
// The password may come from the environment (ROAD_PASSWORD) instead of the
// command line. Prints one JSON line per step; exit status 0 when the road
// was run to its end, 1 when a step failed, 2 for unusable arguments.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e/road_client/road_client.h"

namespace {

using tarni::e2e::Json;

int Usage(const char* why) {
  std::fprintf(stderr,
               "road_client: %s\n"
               "usage: road_client upload|download|events --manager URL --transfer URL --account A\n"
               "         [--password P | ROAD_PASSWORD] [--project ID --file PATH [--to USER_ID]...]\n"
               "         [--file-id ID --out PATH] [--backend 0|1] [--ubexcp PATH] [--work DIR]\n",
               why);
  return 2;
}

void Print(const char* step, const Json& v) { std::printf("%s %s\n", step, v.dump().c_str()); }

int Fail(const char* step, const tarni::utils::Error& e) {
  std::printf("%s %s\n", step, Json{{"error", e.ToString()}}.dump().c_str());
  return 1;
}

// ubexcp beside this program, else on PATH.
std::string DefaultUbexcp(const char* argv0) {
  std::string self = argv0;
  const auto slash = self.rfind('/');
  if (slash != std::string::npos) {
    // build/tests/e2e/road_client/road_client -> build/ubex/ubexcp
    std::string cand = self.substr(0, slash) + "/../../../ubex/ubexcp";
    if (access(cand.c_str(), X_OK) == 0) return cand;
  }
  return "ubexcp";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage("no command");
  const std::string cmd = argv[1];
  std::map<std::string, std::string> opt;
  std::vector<std::string> to;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--", 0) != 0 || i + 1 >= argc) return Usage(("bad argument " + a).c_str());
    std::string v = argv[++i];
    if (a == "--to") to.push_back(v);
    else opt[a.substr(2)] = v;
  }
  auto get = [&](const char* k) { return opt.count(k) ? opt[k] : std::string(); };
  std::string password = get("password");
  if (password.empty() && std::getenv("ROAD_PASSWORD") != nullptr) password = std::getenv("ROAD_PASSWORD");
  if (get("manager").empty() || get("transfer").empty() || get("account").empty() || password.empty())
    return Usage("--manager, --transfer, --account and a password are needed");
  const std::string ubexcp = get("ubexcp").empty() ? DefaultUbexcp(argv[0]) : get("ubexcp");
  const int64_t backend = get("backend").empty() ? 0 : std::atoll(get("backend").c_str());
  std::string work = get("work");
  if (work.empty()) {
    char tmpl[] = "/tmp/road_client.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return Usage("cannot make a work folder");
    work = tmpl;
  }

  tarni::e2e::RoadClient c({get("manager"), get("transfer")});
  if (auto st = c.SignIn(get("account"), password); !st.ok()) return Fail("sign-in", st.error());
  Print("sign-in", Json{{"user_id", c.user_id()}});
  if (auto st = c.Bind(); !st.ok()) return Fail("bind", st.error());
  Print("bind", Json{{"ok", true}});

  if (cmd == "events") {
    auto ev = c.KeepAlive();
    if (!ev.ok()) return Fail("events", ev.error());
    Print("events", *ev);
    return 0;
  }
  if (cmd == "upload") {
    if (get("project").empty() || get("file").empty()) return Usage("upload needs --project and --file");
    auto up = tarni::e2e::UploadFile(c, {.project_id = get("project"), .path = get("file"), .receivers = to,
                                         .ubexcp = ubexcp, .work_dir = work, .backend = backend});
    if (!up.ok()) return Fail("upload", up.error());
    auto sum = tarni::e2e::Sha256File(get("file"));
    Print("upload", Json{{"package_id", up->package.value("id", "")},
                         {"file_id", up->plan.file_id},
                         {"segments", up->plan.num_segs},
                         {"storage", up->state["file"].value("Storage", "")},
                         {"sha256", sum.ok() ? *sum : ""}});
    return 0;
  }
  if (cmd == "download") {
    if (get("file-id").empty() || get("out").empty()) return Usage("download needs --file-id and --out");
    auto down = tarni::e2e::DownloadFile(
        c, {.file_id = get("file-id"), .out = get("out"), .ubexcp = ubexcp, .work_dir = work, .backend = backend});
    if (!down.ok()) return Fail("download", down.error());
    auto sum = tarni::e2e::Sha256File(get("out"));
    if (!sum.ok()) return Fail("download", sum.error());
    Print("download", Json{{"file_id", get("file-id")}, {"out", get("out")}, {"sha256", *sum}});
    return 0;
  }
  return Usage(("unknown command " + cmd).c_str());
}
