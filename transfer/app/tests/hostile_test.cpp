// The transfer program under hostile clients: the frame's malformed-request
// table against the real binary, and unauthenticated bodies that must be
// refused after their head without the process growing.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "transfer/app/tests/program.h"
#include "utils/utils/http/tests/test_util.h"

namespace tarni::transfer::app::testing {
namespace {

namespace ht = utils::http::testing;

TEST(TransferHostile, MalformedRequestsAndUnauthenticatedBodies) {
  const std::string redis = tarni::testing::RequireRedisUrl();
  TestDb d;
  d.Exec("INSERT INTO server_config (tarni_manager_code) VALUES ('center')");
  Program prog;
  prog.WriteProfile(BaseProfile(d.dsn(), redis, prog.port()));
  prog.Start();
  ASSERT_TRUE(prog.WaitServing()) << prog.Log();

  ht::RunHostileRequests(prog.port(), ht::HostileRequests("/nothing", 404, "/nothing"), "/nothing", 404);

  // Zone routes check the token and private routes the service key from the
  // head: 40 clients without either send bodies just under the body limit.
  const std::string pid = std::to_string(prog.pid());
  long before = ht::ProcStatusKb("VmRSS", pid);
  ASSERT_GT(before, 0);
  std::atomic<int> refused{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 40; ++i)
    clients.emplace_back([&, i] {
      ht::RawConn c(prog.port());
      std::string head = i % 2 ? "POST /tarni/api/v1/tasks/state HTTP/1.1\r\n"
                               : "DELETE /transfer_private/api/v1/packages HTTP/1.1\r\n";
      c.SendStream(head + "Host: x\r\nContent-Length: 1000000\r\n\r\n", 1000000, '[');
      if (ht::StatusOf(c.ReadAll()) == 401) ++refused;
    });
  for (auto& t : clients) t.join();
  EXPECT_EQ(refused.load(), 40);
  long peak = ht::ProcStatusKb("VmHWM", pid);
  EXPECT_LT(peak - before, 40 << 10) << "kB grown for refused bodies";
  // A body past the route's limit is refused at its head.
  ht::RawConn big(prog.port());
  big.Send("POST /tarni/api/v1/tasks/state HTTP/1.1\r\nHost: x\r\nContent-Length: 67108864\r\n\r\n");
  EXPECT_EQ(ht::StatusOf(big.ReadAnswer()), 413);

  EXPECT_EQ(prog.Stop(), 0) << "the program did not live through the table";
  std::string log = prog.Log();
  EXPECT_EQ(log.find("length_error"), std::string::npos);
  EXPECT_EQ(log.find("[http] 404 |"), std::string::npos);
  EXPECT_NE(log.find("[http] refused "), std::string::npos) << "refusals are summarised on stop";
}

}  // namespace
}  // namespace tarni::transfer::app::testing
