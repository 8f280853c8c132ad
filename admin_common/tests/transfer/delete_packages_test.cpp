// TransferRPC::DeletePackages against the real transfer program.
#include <gtest/gtest.h>

#include "admin_common/infras/rpc/rpc.h"
#include "transfer/app/tests/program.h"

namespace tarni::admin::rpc {
namespace {

using transfer::app::testing::BaseProfile;
using transfer::app::testing::Program;
using transfer::app::testing::TestDb;

// Runs the transfer program on a test database and calls DeletePackages through it three times:
// for a package with a running task, for unknown packages and with a wrong service key. The
// configuration row and the profile have to be in place before the program starts, while the task
// row is added once it serves.
TEST(TransferClient, DeletePackagesIsRefusedWhileATaskRunsAndNeedsTheServiceKey) {
  TestDb db;
  Program prog;
  db.Exec("INSERT INTO server_config (tarni_manager_code) VALUES ('center')");
  prog.WriteProfile(BaseProfile(db.dsn(), tarni::testing::RequireRedisUrl(), prog.port()));
  prog.Start();
  ASSERT_TRUE(prog.WaitServing()) << prog.Log();
  db.Exec("INSERT INTO task (id, user_id, file_id, package_id, project_id, zone_id, operation, state, create_at, "
          "update_at) VALUES ('6c0000000000000000000001', 'u1', 'f1', 'busy-pkg', 'w1', 'z', 1, 1, NOW(), NOW())");
  TransferRPC client({prog.Url(), "test-service-key", std::chrono::seconds(10)});

  // One busy package is enough to refuse the whole list, although "other" has no task.
  auto busy = client.DeletePackages({"busy-pkg", "other"}, "admin", "");
  ASSERT_TRUE(busy.rpc.has_value()) << (busy.failure ? busy.failure->message : "no error");
  EXPECT_EQ(busy.rpc->http_code, 500);
  EXPECT_EQ(busy.rpc->code, 299);
  EXPECT_EQ(busy.rpc->reason, "The package being transferred is not allowed to be deleted");

  auto gone = client.DeletePackages({"nope1", "nope2"}, "u7", "c1");
  // Deleting ids that do not exist counts as success.
  EXPECT_TRUE(gone.ok()) << (gone.failure ? gone.failure->message : busy.rpc->Text());

  auto wrong = TransferRPC({prog.Url(), "wrong-key", std::chrono::seconds(10)}).DeletePackages({"x"}, "admin", "");
  ASSERT_TRUE(wrong.rpc.has_value() || wrong.failure.has_value());
  // The refusal may arrive as an rpc error or as a failure; the status is checked in the first
  // case, where there is one.
  if (wrong.rpc) EXPECT_EQ(wrong.rpc->http_code, 401);
  EXPECT_EQ(prog.Stop(), 0);
}

}  // namespace
}  // namespace tarni::admin::rpc
