// Mails per second through the notification program (alert route, one
// recipient per mail, one SMTP connection and one send-log row per mail)
// with 1, 8 and 32 callers into the plain SMTP sink of scripts/services.sh,
// next to a Python smtplib loop that sends the same message bytes to the
// same sink over a new connection per mail, in the same run. Then the
// render time per mail (template read, parse, execute, framing) in process.
//
//   eval "$(bash scripts/services.sh env)"; build/bench/notification/tarni_notification_bench [seconds]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "notification/models/mails.h"
#include "notification/models/texts.h"
#include "notification/tests/notify_env.h"

namespace models = tarni::notification::models;
namespace ntest = tarni::notification::testing;
using Clock = std::chrono::steady_clock;

namespace {

// Keeps the fraction, which the rates and the per-mail times below depend on.
double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The script sends one mail after another and takes its own time after the imports and the file
// read, so starting the interpreter does not lower the rate. Its arguments are, in order, the
// message file, the count, the port, the sender and the recipient. If it prints nothing, atof
// yields 0 and the caller prints a ratio of 0.
double PythonRate(const ntest::Sinks& s, const std::string& eml, const std::string& from, const std::string& to,
                  int count) {
  std::string script =
      "import smtplib,sys,time\n"
      "data=open(sys.argv[1],'rb').read()\n"
      "n=int(sys.argv[2]);t=time.monotonic()\n"
      "for i in range(n):\n"
      "  with smtplib.SMTP('127.0.0.1',int(sys.argv[3])) as c: c.sendmail(sys.argv[4],[sys.argv[5]],data)\n"
      "print(n/(time.monotonic()-t))\n";
  std::string path = "/tmp/tarni_ntf_bench_" + std::to_string(getpid()) + ".py";
  FILE* f = std::fopen(path.c_str(), "w");
  std::fputs(script.c_str(), f);
  std::fclose(f);
  std::string cmd = "/usr/bin/python3 " + path + " '" + eml + "' " + std::to_string(count) + " " +
                    std::to_string(s.plain) + " '" + from + "' '" + to + "'";
  std::string out = ntest::RunCapture(cmd);
  std::remove(path.c_str());
  return std::atof(out.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const double secs = argc > 1 ? std::atof(argv[1]) : 3.0;
  ntest::NotifyEnv env;
  env.CreateTables();
  env.SetMailServer({.port = env.sinks().plain});
  env.Start();
  // The warm-up and every timed call post this same body. It names one recipient, so each accepted
  // call stands for one mail.
  const std::string body = R"({"title":"Disk alert on node 7","msg":"<p>The archive volume is 91% full.</p>","email":[")" +
                           env.Addr("bench") + R"("]})";
  // Warm-up and the message the Python loop sends.
  env.Post("alert", body);
  // The run stops unless the warm-up mail is found at the sink, because its stored copy is what
  // the Python loop sends.
  auto first = env.Mails("plain", 1);
  if (first.empty()) {
    std::fprintf(stderr, "no mail reached the sink\n");
    return 1;
  }
  std::string eml;
  {
    // The index holds one JSON object per line. The last mention of the address is located, then
    // the line breaks around it. When no break comes before it the entry is the first line and the
    // cut starts at 0; when none follows, substr stops at the end of the text.
    std::string idx = tarni::testing::ReadWholeFile(env.sinks().out + "/plain/index.jsonl");
    auto pos = idx.rfind(env.Addr("bench"));
    auto line_start = idx.rfind('\n', pos);
    auto j = ntest::Json::parse(idx.substr(line_start == std::string::npos ? 0 : line_start + 1,
                                             idx.find('\n', pos) - (line_start == std::string::npos ? 0 : line_start + 1)));
    eml = j["file"];
  }
  std::printf("| callers | program mails/s | python smtplib mails/s (1 sender) | ratio |\n|---|---|---|---|\n");
  for (int callers : {1, 8, 32}) {
    std::atomic<long> done{0}, failed{0};
    // The seconds may be fractional, such as 0.5, so they are converted explicitly to the clock's
    // own ticks.
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secs));
    const auto t0 = Clock::now();
    std::vector<std::thread> th;
    for (int i = 0; i < callers; ++i)
      th.emplace_back([&] {
        // Each caller builds its own headers with the service key, so the threads share only the
        // two counters and values they read.
        tarni::utils::http::HeaderMap h;
        tarni::utils::http::AddServiceKey(h, env.key());
        const std::string url = env.prog().Url() + "/notification_private/api/v1/alert";
        // The deadline is checked only between calls, so a call under way at the end still
        // finishes and is counted.
        while (Clock::now() < end) {
          auto r = tarni::utils::http::CallAPI("POST", url, body, &h, std::chrono::seconds(60));
          (r.ok() && r->status == 200 ? done : failed)++;
        }
      });
    for (auto& t : th) t.join();
    // Divides by the time really elapsed after the joins, not by secs, because the last calls run
    // past the deadline.
    const double rate = done / Seconds(Clock::now() - t0);
    // Scales the Python run to the program's rate, with a floor of 50 and, on the next line, a cap
    // of 3,000 mails. At 400 mails/s over 3 s with 8 callers it is 1200 / 2 = 600; with one caller
    // the divisor stays 1.
    const int py_count = std::max(50, static_cast<int>(rate * secs / std::max(1, callers / 4)));
    const double py = PythonRate(env.sinks(), eml, "sender@tarni.test", env.Addr("py"), std::min(py_count, 3000));
    // The Python side is one sender in every row, so the ratio for 8 or 32 callers also contains
    // the gain from sending in parallel.
    std::printf("| %d | %.0f | %.0f | %.2f |%s\n", callers, rate, py, py > 0 ? rate / py : 0.0,
                failed ? (" (" + std::to_string(failed.load()) + " failed calls)").c_str() : "");
    std::fflush(stdout);
  }
  auto rows = env.Rows();
  long bad = 0;
  // A row counts as a failed send when its state is not 1. This is separate from the failed calls
  // above, which are judged by the HTTP answer.
  for (const auto& r : rows) bad += r.state != 1;
  std::printf("send-log rows: %zu, failed sends: %ld\n", rows.size(), bad);

  // Render time per mail, in process, with the deployed templates.
  setenv("TARNI_ROOT", env.prog().root().c_str(), 1);
  // TARNI_ROOT is set to the program's own root first, so the texts are initialised with that
  // value in place.
  models::InitTexts("tarni");
  models::MailActivate a{.type = 1, .email = "x@tarni.test", .url = "https://app/x", .language = "en"};
  models::Event ev;
  ev.ev_type = "transfer_error";
  // The package and the error details are optional parts of the event; emplace creates each before
  // its fields are set, and the arrow on the error code relies on that.
  ev.package.emplace().title = "a.txt";
  ev.transfer_error.emplace().operation = 1;
  ev.transfer_error->err_no = 19;
  models::UserInfoPub u{.name = "Ann", .language = "en", .email = "ann@tarni.test"};
  const int n = 20000;
  auto t0 = Clock::now();
  // The first failed render ends the program, so the average is taken over 20,000 successful ones.
  for (int i = 0; i < n; ++i)
    if (!models::InitMailActivate(a).ok()) return 1;
  // Total seconds become microseconds per mail: 1 s for 20,000 renders is 50 us.
  const double activate_us = Seconds(Clock::now() - t0) * 1e6 / n;
  t0 = Clock::now();
  for (int i = 0; i < n; ++i)
    if (!models::InitEventNofity(u, ev).ok()) return 1;
  const double event_us = Seconds(Clock::now() - t0) * 1e6 / n;
  std::printf("render per mail: activation %.1f us, package event (table4) %.1f us\n", activate_us, event_us);
  return 0;
}
