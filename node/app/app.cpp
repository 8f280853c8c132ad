/*
 * Starts the node, runs it until a stop signal and takes it down in order. Run loads the profiles
 * into one Program, the Init functions fill it section by section, and callbacks then tie together
 * the zone client, the task manager, the transfer tasks and the HTTP server. An Init function that
 * can fail returns a string: empty means success, and other text ends the start. Program is
 * declared before the objects that keep pointers into it, so it outlives them. The stop goes from
 * the server to the tasks and last to the reporter, so that the tasks' end states can still reach
 * the zone.
 */
#include "node/app/app.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "node/api/api.h"
#include "node/service/client.h"
#include "node/service/port.h"
#include "node/service/stat.h"
#include "node/service/storage.h"
#include "node/service/task_mng.h"
#include "node/service/tasks.h"
#include "ubex/ubex.h"
#include "utils/utils/config/ini.h"
#include "utils/utils/config/log_config.h"
#include "utils/utils/config/paths.h"
#include "node/service/deletion.h"
#include "node/service/s3_cache.h"
#include "node/service/ubex_run.h"
#include "utils/utils/db/db.h"
#include "utils/utils/http/server.h"
#include "utils/utils/log/log.h"

namespace tarni::node::app {

namespace config = utils::config;
namespace http = utils::http;
namespace db = utils::db;
using service::ZoneEndpoint;

namespace {

constexpr const char* kVersion = "1.0.0";
constexpr const char* kEncryptType = "default";
constexpr const char* kProfileFile = "/opt/norvane/tarni3/node/profile.ini";
constexpr const char* kConfigFile = "/opt/norvane/tarni3/node/config.ini";
// How long a stopping node waits for the zone to take the last states.
constexpr std::chrono::milliseconds kStopFlushBound{5000};

const char* Flag(bool b) { return b ? "true" : "false"; }

// Major, minor and patch of the library joined by points, computed once.
const std::string& UbexVersion() {
  static const std::string v = [] {
    int a = 0, b = 0, c = 0;
    ubex_getVersion(&a, &b, &c);
    return std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c);
  }();
  return v;
}

// Items are quoted one by one and parted by a blank: {20000, 100} gives ['20000' '100'], and an
// empty list gives [].
std::string QuoteList(const std::vector<int64_t>& items) {
  std::string s = "[";
  for (size_t i = 0; i < items.size(); ++i) s += (i ? " " : "") + ("'" + std::to_string(items[i]) + "'");
  return s + "]";
}

// Settings and long-lived objects of one run. Storage entries are handed the raw pointer of db,
// and members are destroyed in reverse order, so db has to stay declared before storages. The
// defaults hold where an Init function leaves a field alone, as with the archive fields while the
// archive is disabled.
struct Program {
  config::IniFile ini;
  std::string type = "common";
  std::string zone_url;
  bool auto_iptables = true;
  std::string node_id, password;
  std::string register_key;  // [global] register_key: the operator's key of the zone's registration
  std::string api_addr;
  bool api_debug = false;
  std::string metadata_url;
  std::string source_address;
  int ubex_log_level = 0;
  bool archive_enabled = false;
  std::string archive_tmp_path;
  std::string archive_url;
  std::string archive_enqueue_key;  // [archive] enqueue_key: the producer's key
  int archive_max_retry = 2;
  std::unique_ptr<db::Database> db;
  std::shared_ptr<service::PortPool> ports;
  service::StorageMng storages;
};

// The host of "host:port" when it names one address ("", "0.0.0.0" and
// "[::]" are every address).
std::string SourceHost(const std::string& addr) {
  std::string host = addr.substr(0, addr.rfind(':'));
  if (!host.empty() && host.front() == '[') host = host.substr(1, host.size() > 2 ? host.size() - 2 : 0);
  if (host == "0.0.0.0" || host == "::" || host == "localhost") return "";
  return host;
}

std::string InitGlobal(Program& p) {
  const auto& g = p.ini.Section("global");
  p.type = g.String("type", "common");
  // Slashes at the end are trimmed because the client appends paths that begin with one. A value
  // of "/" alone trims to nothing and is refused like a missing one.
  p.zone_url = g.String("zone_url");
  while (!p.zone_url.empty() && p.zone_url.back() == '/') p.zone_url.pop_back();
  if (p.zone_url.empty()) return "empty zone url";
  p.auto_iptables = g.Bool("auto_iptables", true);
  p.metadata_url = g.String("metadata_url", "http://169.254.169.254");
  p.register_key = g.String("register_key");
  return "";
}

// Only a "common" node reads a stored account. Any other type keeps an empty node id here, which
// makes the client register at every start.
void InitAccount(Program& p) {
  if (p.type != "common") return;
  const auto& a = p.ini.Section("account");
  p.node_id = a.String("node_id");
  p.password = a.String("password");
}

std::string InitDB(Program& p) {
  const auto& s = p.ini.Section("db");
  std::string driver = s.String("driver"), source = s.String("source");
  bool show_sql = s.Bool("show_sql"), utc = s.Bool("utc"), use_cache = s.Bool("use_cache");
  // The source goes through MaskSource before it is logged, since a database source can carry a
  // password.
  TLOGF_INFO("[init DB] url:'%s %s' show_sql:%s, utc:%s, cache:%s\n", driver.c_str(), db::MaskSource(source).c_str(),
             Flag(show_sql), Flag(utc), Flag(use_cache));
  db::Options o;
  o.utc = utc;
  o.show_sql = show_sql;
  auto opened = db::Database::Open(driver, source, o);
  if (!opened.ok()) return opened.error().message;
  // The database moves into Program before the tables are made, because both table calls and later
  // the storage entries work on p.db.
  p.db = std::move(*opened);
  // The node's tables, in the order s3_cache, deletion.
  if (auto st = service::CreateS3CacheTable(*p.db); !st.ok()) return "[init DB] s3_cache table: " + st.error().message;
  if (auto st = service::CreateDeletionTable(*p.db); !st.ok()) return "[init DB] deletion table: " + st.error().message;
  return "";
}

std::string InitUbex(Program& p) {
  const auto& u = p.ini.Section("ubex");
  auto udp = u.IntList("port_range");
  // The range is checked before udp[0] and udp[1] are read; a list with fewer than two numbers
  // must not get past this line. The same holds for the tcp list below.
  if (!service::ValidPortRange(udp)) return "Invalid port range: " + QuoteList(udp) + "\n";
  TLOGF_INFO("ubex port range: %d - %d", int(udp[0]), int(udp[1]));
  auto tcp = u.IntList("tcp_port_range");
  if (!service::ValidPortRange(tcp)) return "Invalid tcp port range: " + QuoteList(tcp) + "\n";
  TLOGF_INFO("ubex tcp port range: %d - %d", int(tcp[0]), int(tcp[1]));
  p.ports = std::make_shared<service::PortPool>(service::RandomPortScheduler::New(udp[0], udp[1]),
                                                service::RandomPortScheduler::New(tcp[0], tcp[1]),
                                                std::make_shared<service::PortCheckByListen>());
  int64_t level = u.Int("log_level", 0);
  // Levels 0 to 4 pass unchanged and any other number becomes 3, so 7 and -1 both give 3, while a
  // missing key gives 0.
  p.ubex_log_level = level >= 0 && level <= 4 ? int(level) : 3;
  ubex_setLogLevel(p.ubex_log_level);
  return "";
}

// "/" at the end, "//" made "/", created with its parents when missing.
utils::Result<std::string> EnsureFolder(std::string path) {
  if (path.empty()) return utils::Error::Invalid("ensureFolder path can not be empty");
  if (path.back() != '/') path += '/';
  // Each pass shortens one double slash and the search starts again from the front, so longer runs
  // shrink too: "/a///b/" becomes "/a//b/" and then "/a/b/".
  for (size_t at; (at = path.find("//")) != std::string::npos;) path.replace(at, 2, "/");
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return path;
  if (errno != ENOENT) {
    TLOGF_ERROR("[ensureFolder] error for getting stat of path %s: %s", path.c_str(), strerror(errno));
    return path;
  }
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) {
    TLOGF_ERROR("[ensureFolder] MkdirAll for path %s error: %s", path.c_str(), ec.message().c_str());
    return utils::Error::Make(utils::ErrorKind::kIo, ec.message());
  }
  return path;
}

std::string InitArchive(Program& p, const std::vector<std::string>& entries) {
  const auto& a = p.ini.Section("archive");
  if (!a.Bool("enabled", false)) return "";
  // The names listed in the configuration are counted, before any entry is built, so a second name
  // stops the start even if its section is unusable.
  if (entries.size() > 1) return "archive only allows 1 entry. remove other entries or disable archive";
  std::string archive_path = a.String("archive_path", "/tarni_archive/");
  if (!EnsureFolder(archive_path).ok()) return "archive_path " + archive_path + " is not a valid folder";
  std::string tmp_path = a.String("tmp_path", "/tarni_tmp/");
  auto tmp = EnsureFolder(tmp_path);
  if (!tmp.ok()) return "tmp_path " + tmp_path + " is not a valid folder";
  // The temporary folder is measured as a file system without reserve.
  auto fs = service::FileSystemEntry::New("tmp", "fs", *tmp, 1);
  // The entry serves only as a probe that the folder can be measured. It is dropped when this
  // function returns, and just the normalised path is kept.
  if (!fs.ok()) return fs.error().message;
  TLOGF_INFO("Set tmp path: %s", tmp->c_str());
  p.archive_tmp_path = *tmp;
  p.archive_url = a.String("archive_manager_url", "http://127.0.0.1:8082");
  p.archive_enqueue_key = a.String("enqueue_key");
  if (p.archive_enqueue_key.empty())
    TLOGF_WARNING("[archive] enqueue_key is empty: the archive producer will refuse this node's jobs\n");
  p.archive_max_retry = int(a.Int("archive_max_retry", 2));
  p.archive_enabled = true;
  return "";
}

std::string InitStorages(Program& p) {
  const auto& s = p.ini.Section("storage");
  uint64_t def_reserved = config::ConfigGetSize(s.String("default_reserved_size"));
  auto names = s.List("entries");
  // Removals in a package are noted in the deletion table.
  auto note = [db = p.db.get()](const std::string& pkg) {
    // The lambda holds a plain pointer to the database, so the database must live as long as any
    // storage entry that can still remove a package. A failed record is logged and does not undo
    // the removal.
    if (!db) return;
    if (auto st = service::CreateDeletion(*db, pkg, "pkg", true); !st.ok())
      TLOGF_ERROR("deletion record of package %s: %s\n", pkg.c_str(), st.error().message.c_str());
  };
  // The archive is set up before the loop because an s3 entry takes archive_tmp_path when it is
  // built; later it would get an empty path.
  if (auto e = InitArchive(p, names); !e.empty()) return e;
  for (const auto& name : names) {
    // A listed name without a section gives a null pointer and an empty type. It ends in the last
    // branch, so the fs, nas and s3 branches can use sec without a check.
    const config::Section* sec = p.ini.Find(name);
    std::string type = sec ? sec->String("type") : "";
    std::string mnt = sec ? sec->String("mnt_path") : "";
    if (type == "fs" || type == "nas") {
      if (mnt.empty()) return type + " storage entry " + name + " should define 'mnt_path'";
      auto e = service::FileSystemEntry::New(name, type, mnt, def_reserved);
      if (!e.ok())
        return "FileSystemEntry created failed with typ: " + type + ", mnt_path: " + mnt + ": " + e.error().message;
      // The entry starts with the default reserve, and its own key replaces it only when present.
      // Testing for the key rather than the value lets an entry set a reserve of zero over a
      // larger default.
      if (sec->Has("reserved_size")) (*e)->SetReservedSize(config::ConfigGetSize(sec->String("reserved_size")));
      TLOGF_INFO("Add storage entry: %s\n", (*e)->String().c_str());
      (*e)->OnPackageRemoved(note);
      p.storages.Add(*e);
    } else if (type == "s3") {
      if (mnt.empty()) return "s3 storage entry " + name + " should define 'mnt_path'";
      std::string cache = sec->String("cache_path");
      if (cache.empty()) return "s3 storage entry " + name + " should define 'cache_path'";
      auto e = service::S3Entry::New(name, mnt, cache, p.archive_tmp_path, p.db.get());
      if (!e.ok())
        return "FileSystemEntry created failed with typ: s3, mnt_path: " + mnt + ", cache_path: " + cache + ": " +
               e.error().message;
      TLOGF_INFO("Add storage entry: %s\n", (*e)->String().c_str());
      (*e)->OnPackageRemoved(note);
      p.storages.Add(*e);
    } else {
      // An entry of unknown type is skipped and the start goes on; the start fails only if no
      // entry at all is left after the loop.
      TLOGF_WARNING("Unknow storage type '%s' in entry '%s'", type.c_str(), name.c_str());
      TLOGF_ERROR("storageEntry is unexpectedly nil!");
    }
  }
  if (p.storages.Entries().empty()) return "no storage entry(s) defined";
  return "";
}

void InitAPI(Program& p) {
  const auto& a = p.ini.Section("api");
  p.api_addr = a.String("addr");
  p.api_debug = a.Bool("debug", false);
  // Calls to the zone take their source address from the listening address. With no single address
  // there, the field stays empty.
  p.source_address = SourceHost(p.api_addr);
}

std::string InitApplication(Program& p) {
  std::vector<std::string> required{"db", "api", "global", "ubex"};
  // The type is read straight from the file because InitGlobal has not filled p.type yet. The
  // section check has to come first, so that the steps below can count on their sections.
  if (p.ini.Section("global").String("type", "common") == "common") required.push_back("account");
  if (auto st = p.ini.RequireSections(required); !st.ok()) return st.error().message;
  if (auto e = InitGlobal(p); !e.empty()) return e;
  InitAccount(p);
  if (auto e = InitDB(p); !e.empty()) return e;
  if (auto e = InitUbex(p); !e.empty()) return e;
  if (auto e = InitStorages(p); !e.empty()) return e;
  InitAPI(p);
  return "";
}

// The registration answer into [account] of the configuration file, which
// then holds the password: readable by the owner only.
utils::Status SaveAccount(const std::string& path, const std::string& node_id, const std::string& password) {
  // The mode is narrowed before the password is written, so the order matters. A missing file is
  // no error at this point and is left to RewriteSection.
  if (::chmod(path.c_str(), 0600) != 0 && errno != ENOENT)
    return utils::Error::Make(utils::ErrorKind::kIo, "chmod " + path + ": " + strerror(errno));
  return config::RewriteSection(path, "account", {{"node_id", node_id}, {"password", password}});
}

// Builds the figures for a keep-alive. A processor or memory reading that fails is sent as 0, so a
// broken reading does not hold the keep-alive back.
zone::msg::NodeInfo GatherNodeInfo(const Program& p, service::TaskManage& mng,
                                   const std::function<std::vector<zone::msg::StorageInfo>()>& storages) {
  zone::msg::NodeInfo n;
  n.storages = storages();
  auto cpu = service::GetCpuUsage();
  n.cpu_usage = cpu.ok() ? *cpu : 0;
  auto mem = service::GetMemInfo();
  n.mem_usage = mem.ok() ? service::MemUsage(*mem) : 0;
  for (const auto& s : n.storages) {
    n.total_storage_size += s.total_size;
    n.free_storage_size += s.free_size;
  }
  // An upload is traffic the node receives, hence rx; every other operation counts as a download
  // and adds to tx. A task without a state yet is counted with rate 0: uploads at 500 and 300 plus
  // one new download give 2 uploads, rx 800, 1 download and tx 0.
  mng.WalkTasks([&](service::Task& t) {
    auto cur = t.CurrentState();
    uint64_t rate = cur ? cur->bitrate : 0;
    if (t.Operation() == service::kOpUpload) {
      ++n.upload_tasks_num;
      n.rx_bandwidth_usage += rate;
    } else {
      ++n.download_tasks_num;
      n.tx_bandwidth_usage += rate;
    }
  });
  return n;
}

}  // namespace

int Run() {
  // This comes before any thread is started, because new threads inherit the signal mask. The
  // thread that waits in sigwait further down relies on the stop signals being blocked in all the
  // others.
  http::BlockStopSignals();
  TLOG_INFO << "Start ...\n";
  service::EnsureUbexInit();
  Program p;
  std::string profile = config::RootedPath(kProfileFile);
  std::string config_file = config::RootedPath(kConfigFile);
  if (::access(profile.c_str(), R_OK) != 0) {
    std::fprintf(stderr, "%s: %s\n", profile.c_str(), strerror(errno));
    return 2;
  }
  // config_file is the same path that SaveAccount rewrites, which is how an account saved after a
  // registration is found at the next start.
  if (auto st = config::LoadFiles({{profile, true}, {"./profile.ini", false}, {config_file, false}}, &p.ini);
      !st.ok()) {
    std::fprintf(stderr, "%s\n", st.error().message.c_str());
    return 2;
  }
  // Until the log settings are applied, errors go to stderr with status 2; from here on failures
  // go through the log.
  if (auto l = config::ApplyLogSettings(p.ini); !l.ok()) {
    std::fprintf(stderr, "%s\n", l.status.error().message.c_str());
    return 2;
  } else if (l.syslog_enabled && !l.syslog_added) {
    TLOGF_WARNING("Init syslog mux failed\n");
  }
  TLOGF_INFO("Start node %s, ubex version %s, Encryption type: %s\n", kVersion, UbexVersion().c_str(), kEncryptType);
  if (auto e = InitApplication(p); !e.empty()) TLOG_FATAL << e;
  TLOGF_INFO("node type is '%s'\n", p.type.c_str());
  // A node with a stored id goes straight to the login, so the key matters only when a
  // registration lies ahead.
  if (p.register_key.empty() && p.node_id.empty())
    TLOGF_WARNING("[global] register_key is empty: the zone will refuse this node's registration\n");

  // The client needs the task manager for its figures and the task manager needs the client for
  // its reports. The empty pointer is declared first and captured by reference to close that
  // circle. The token callback copes with a null client, but the report callback below does not,
  // so nothing may be reported before the client is made.
  std::unique_ptr<service::Client> client;
  ZoneEndpoint zone{p.zone_url, [&client] { return client ? client->Token() : std::string(); }, p.source_address};
  auto storages = [&p] {
    std::vector<zone::msg::StorageInfo> out;
    for (const auto& e : p.storages.Entries())
      out.push_back({e->Type(), e->Name(), e->TotalSize(), e->FreeSize(), e->CacheTotalSize(), e->CacheUsedSize()});
    return out;
  };
  service::TaskManage mng([&client](const std::vector<service::msg::TaskState>& states) {
    return client->ReportTaskStates(states);
  });
  service::ClientOptions co;
  co.zone_url = p.zone_url;
  co.source_address = p.source_address;
  co.type = p.type;
  co.register_key = p.register_key;
  co.version = kVersion;
  co.ubex_version = UbexVersion();
  co.metadata_url = p.metadata_url;
  co.gather_storages = storages;
  // The client calls this from its keep-alive thread, with p, mng and storages captured by
  // reference. That thread must have ended, through client->Stop(), before any of them goes away.
  co.gather_info = [&] { return GatherNodeInfo(p, mng, storages); };
  co.interface_addrs = [] { return service::GatherInterfaceAddrs(); };
  co.os = [] { return service::GetOS(); };
  co.on_registered = [&p, config_file](const zone::msg::NodeRegisterRsp& r) -> utils::Status {
    // Other node types keep the new account in memory only, matching InitAccount, which would not
    // read it back.
    if (p.type != "common") return utils::Status::Ok();
    auto st = SaveAccount(config_file, r.node_id, r.password);
    if (!st.ok()) TLOGF_ERROR("save account into %s: %s\n", config_file.c_str(), st.error().message.c_str());
    return st;
  };
  client = std::make_unique<service::Client>(co);
  client->SetAccount(p.node_id, p.password);

  service::TasksOptions to;
  to.ports = p.ports;
  to.storages = &p.storages;
  to.mng = &mng;
  to.ubex_log_level = p.ubex_log_level;
  to.auto_iptables = p.auto_iptables;
  service::Client* cl = client.get();
  // The ids are passed as functions because a registration or login can set them after the tasks
  // object is built. The plain pointer stays good since the client is not replaced after this
  // point.
  to.node_id = [cl] { return cl->NodeId(); };
  to.zone_id = [cl] { return cl->ZoneId(); };
  if (p.archive_enabled) {
    to.archive = std::make_shared<service::ArchiveClient>(service::ArchiveClientOptions{
        .url = p.archive_url, .enqueue_key = p.archive_enqueue_key, .max_retry = p.archive_max_retry});
    to.archive_tmp_path = p.archive_tmp_path;
    // The endpoint is copied into the callback, but its token function still refers to the client,
    // so a notice sent after a new login carries the new token.
    to.notify_transfer = [zone](const std::string& event, const std::string& user, const std::string& package) {
      return service::TaskManage::NotifyTransfer(zone, event, user, package);
    };
  }
  service::TransferTasks tasks(to);

  api::Deps deps{[cl] { return cl->CallIdentity(); }, &mng, &tasks, p.archive_enabled, p.api_debug};
  http::ServerOptions so;
  so.addr = p.api_addr.empty() ? ":9008" : p.api_addr;
  so.log_requests = p.api_debug;
  // The body budget and the per-client connection cap of [api].
  if (auto st = http::ApplyServerSettings(p.ini.Section("api"), &so); !st.ok()) TLOG_FATAL << st.error().message;
  http::Server srv(api::BuildRouter(deps), so);

  // A stop signal during the first going online ends the wait for the zone.
  std::atomic<bool> stopping{false};
  // One thread takes the stop signals with sigwait, outside any signal handler, so it may lock and
  // join freely. Stopping the client ends a wait in Online or the keep-alive loop, and stopping
  // the server lets srv.Wait() return.
  std::thread signals([&] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    stopping = true;
    client->Stop();
    srv.Stop();
  });
  auto end_signals = [&] {
    // If no signal has come, the thread still sits in sigwait, so it is sent a SIGTERM of its own.
    // If one has come, exchange returns true and joining is enough. Without this the join would
    // wait forever when the server ends by itself.
    if (!stopping.exchange(true)) pthread_kill(signals.native_handle(), SIGTERM);
    signals.join();
  };

  // Online returns false only after a stop, since it repeats every other failure. The server and
  // the reporting have not been started then, so there is little to take down and the exit is a
  // normal one.
  if (!client->Online()) {
    end_signals();
    TLOG_INFO << "node stopping";
    utils::log::Std().Flush();
    return 0;
  }
  // Reporting begins only after the login, because the state reports need the token it brought.
  mng.Serve(std::chrono::seconds(5));
  TLOGF_INFO("http run %s\n", so.addr.c_str());
  if (auto st = srv.Start(); !st.ok()) TLOG_FATAL << st.error().message;
  srv.Wait();
  end_signals();
  TLOG_INFO << "node stopping";
  // This ends the keep-alives but leaves the client usable: the token stays, and the flush below
  // still posts through it.
  client->Stop();
  mng.StopServing();
  // The tasks end (each reports its end state, 3 when interrupted), then
  // the reporter gets a few seconds to hand those states to the zone.
  tasks.StopAll();
  if (!mng.reporter().Flush(kStopFlushBound))
    TLOGF_ERROR("[ReportingRoutine] the zone did not take every state within %lld s of the stop\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kStopFlushBound).count()));
  // The reporter stops last because StopAll feeds it the final states; stopped earlier, it could
  // not pass them on.
  mng.reporter().Stop();
  utils::log::Std().Flush();
  return 0;
}

}  // namespace tarni::node::app
