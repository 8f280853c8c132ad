/*
 * Runs raw SQL over a shared MySQL handle and turns every result into plain texts or a status.
 * OpenDB makes the handle that the other calls take, and CloseDB ends its use. Statements are
 * traced before they run, and failures go through Report as well as back to the caller, so an
 * error is both logged and returned. DoExecBatch adds a transaction around a list of statements.
 */
#include "utils/appkit/db/db.h"

#include <cstdio>
#include <source_location>

#include "utils/appkit/appkit.h"
#include "utils/utils/log/log.h"

namespace tarni::appkit::db {
namespace {

// The statement text only: argument values may hold personal data or
// secrets and never reach the log.
void Trace(std::string_view sql) { TLOG_DEBUG << "[sql]: " << sql; }

// An error without a message gets a fixed text, so the log entry is never blank.
void Report(const udb::Error& e, std::source_location loc) {
  CheckErr(e.message.empty() ? "database error" : e.message, 2, loc);
}

}  // namespace

udb::Result<Handle> OpenDB(std::string_view source, int max_lifetime_seconds, int max_open, int max_idle) {
  udb::Options o;
  // Negative limits are treated as 0 before they reach the pool options.
  o.max_lifetime = std::chrono::seconds(max_lifetime_seconds > 0 ? max_lifetime_seconds : 0);
  o.max_open = max_open > 0 ? max_open : 0;
  o.max_idle = max_idle > 0 ? max_idle : 0;
  auto d = udb::Database::Open("mysql", source, o);
  if (!d.ok()) {
    TLOG_CRITICAL << "[db open failed] " << udb::MaskSource(source) << ": " << d.error().message;
    return d.error();
  }
  return Handle(std::move(d.value()));
}

void CloseDB(const Handle& h) {
  // A null handle is ignored, so cleanup may call this after a failed open.
  if (!h) return;
  h->Close();
  TLOG_INFO << "[db closed] mysql";
}

udb::Result<TextRows> DoQuery(const Handle& h, std::string_view sql, const udb::Args& args) {
  Trace(sql);
  auto rows = h->Query(sql, args);
  if (!rows.ok()) {
    Report(rows.error(), std::source_location::current());
    return rows.error();
  }
  TextRows out;
  out.reserve(rows->size());
  for (const udb::Row& r : *rows) {
    TextRow t;
    t.reserve(r.size());
    for (const udb::Value& v : r.cells()) t.push_back(udb::Row::ToText(v));
    out.push_back(std::move(t));
  }
  return out;
}

udb::Status DoExec(const Handle& h, std::string_view sql, const udb::Args& args) {
  Trace(sql);
  auto r = h->Exec(sql, args);
  if (!r.ok()) {
    Report(r.error(), std::source_location::current());
    return r.error();
  }
  return udb::Status();
}

udb::Status DoExecBatch(const Handle& h, const std::vector<std::string>& sqls, const std::vector<udb::Args>& args) {
  // Checked before Begin, so a mismatch opens no transaction and args[i] below stays within its
  // list.
  if (sqls.size() != args.size()) {
    udb::Error e{udb::ErrorKind::kInvalidArgument, 0,
                 "DoExecBatch: " + std::to_string(sqls.size()) + " statements but " + std::to_string(args.size()) +
                     " argument lists"};
    Report(e, std::source_location::current());
    return e;
  }
  auto tx = h->Begin();
  if (!tx.ok()) {
    Report(tx.error(), std::source_location::current());
    return tx.error();
  }
  for (size_t i = 0; i < sqls.size(); ++i) {
    Trace(sqls[i]);
    auto r = tx->Exec(sqls[i], args[i]);
    if (!r.ok()) {
      Report(r.error(), std::source_location::current());
      // A failed rollback is reported too, but the caller gets the error of the statement, which
      // is the cause.
      if (udb::Status rb = tx->Rollback(); !rb.ok()) Report(rb.error(), std::source_location::current());
      TLOG_ERROR << "[sql]:" << sqls[i];
      return r.error();
    }
  }
  if (udb::Status c = tx->Commit(); !c.ok()) {
    // Commit already rolled back what the server still held.
    Report(c.error(), std::source_location::current());
    return c;
  }
  return udb::Status();
}

std::string SqlColon(int n) {
  std::string s = udb::Placeholders(n);
  std::printf("SqlColon:%s\n", s.c_str());
  // Flushed at once so the line is not held in the buffer when standard output is a pipe or file.
  std::fflush(stdout);
  return s;
}

}  // namespace tarni::appkit::db
