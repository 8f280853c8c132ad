#include "notification/app/app.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "notification/conf/settings.h"
#include "notification/controllers/controllers.h"
#include "notification/models/mail_server.h"
#include "notification/models/texts.h"
#include "utils/utils/db/db.h"
#include "utils/utils/http/server.h"
#include "utils/utils/log/log.h"

namespace tarni::notification::app {

namespace http = utils::http;
namespace db = utils::db;

int Run() {
  http::BlockStopSignals();
  // A server that closes the connection while TLS data is written would
  // otherwise end the process: the write reports the error instead.
  std::signal(SIGPIPE, SIG_IGN);
  auto settings = conf::Load();
  if (!settings.ok()) {
    std::fprintf(stderr, "%s\n", settings.error().message.c_str());
    return 2;
  }
  const conf::Settings& s = *settings;
  models::InitTexts(s.service);
  conf::SetupLog(s);
  if (s.path.empty()) TLOG_WARNING << "conf/app.conf not found: every setting takes its default";

  db::Options o;
  o.max_open = 200;
  o.max_idle = 20;
  o.utc = s.db_utc;
  o.show_sql = s.db_show_sql;
  auto opened = db::Database::Open(s.db_driver, s.db_source, o);
  if (!opened.ok()) {
    TLOG_CRITICAL << "db engine init failed " << opened.error().message;
    utils::log::Std().Flush();
    return 1;
  }
  TLOG_INFO << "db setup is ok";
  models::MailConfig().SetDatabase(std::shared_ptr<db::Database>(std::move(*opened)));
  models::MailConfig().SetLimits({s.smtp_connect, s.smtp_reply, s.smtp_total});

  http::ServerOptions so;
  so.addr = s.http_addr;
  // Every request may hold an SMTP dialogue; nothing queues them here.
  so.workers = static_cast<int>(std::max(64u, 8 * std::thread::hardware_concurrency()));
  // A send may take up to its whole limit before the answer is written.
  so.write_timeout = std::chrono::milliseconds(s.smtp_total.count() + 60'000);
  auto st = http::ApplyServerSettings(s.http, &so);
  http::Server srv(controllers::BuildRouter(s.service_key), so);
  if (st.ok()) st = srv.Start();
  if (!st.ok()) {
    TLOG_CRITICAL << st.error().message;
    utils::log::Std().Flush();
    return 1;
  }
  TLOG_INFO << "http run " << s.http_addr;
  http::ServeUntilStopSignal(srv);
  TLOG_INFO << "notification stopping";
  return 0;
}

}  // namespace tarni::notification::app
