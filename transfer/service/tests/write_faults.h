#pragma once
// Test support for failed writes: a trigger that refuses the next N inserts
// or updates of a table (the count lives in a MEMORY table, which a refused
// statement does not roll back), and a collector of the process logger's
// error lines.
//
//   WriteFaults faults(db);                 // the test's database
//   faults.Refuse("log_task", "INSERT", 2); // the next two inserts fail
//   ... faults.Left("log_task") == 0 ...
//   auto lines = ErrorLines::Install();
//   EXPECT_TRUE(lines->Has("log_task"));
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "utils/utils/db/db.h"
#include "utils/utils/log/log.h"

namespace tarni::transfer::testing {

inline constexpr const char* kRefusedText = "write refused by test";

class WriteFaults {
 public:
  explicit WriteFaults(utils::db::Database& db) : db_(db) {
    Exec("CREATE TABLE IF NOT EXISTS test_write_faults (tbl VARCHAR(64) NOT NULL, op VARCHAR(8) NOT NULL, n INT NOT NULL, "
         "PRIMARY KEY (tbl, op)) ENGINE=MEMORY");
  }
  // The next `n` statements `op` ("INSERT" or "UPDATE") on `table` fail
  // with kRefusedText; n < 0 refuses every one.
  void Refuse(const std::string& table, const std::string& op, int n) {
    Exec("REPLACE INTO test_write_faults (tbl, op, n) VALUES ('" + table + "','" + op + "'," + std::to_string(n) + ")");
    const std::string trig = "test_refuse_" + table + "_" + op;
    Exec("DROP TRIGGER IF EXISTS `" + trig + "`");
    Exec("CREATE TRIGGER `" + trig + "` BEFORE " + op + " ON `" + table + "` FOR EACH ROW BEGIN " +
         "DECLARE left_n INT DEFAULT 0; " +
         "SELECT n INTO left_n FROM test_write_faults WHERE tbl='" + table + "' AND op='" + op + "'; " +
         "IF left_n <> 0 THEN " +
         "UPDATE test_write_faults SET n=n-1 WHERE tbl='" + table + "' AND op='" + op + "' AND n > 0; " +
         "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = '" + kRefusedText + "'; END IF; END");
  }
  // Refusals still to come.
  int Left(const std::string& table, const std::string& op) {
    auto r = db_.QueryInt64("SELECT n FROM test_write_faults WHERE tbl=? AND op=?", {table, op});
    EXPECT_TRUE(r.ok());
    return r.ok() ? static_cast<int>(*r) : -1;
  }

 private:
  void Exec(const std::string& sql) {
    auto r = db_.Exec(sql);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().message;
  }
  utils::db::Database& db_;
};

// Error-level (and more severe) lines of the process logger.
class ErrorLines : public utils::log::Muxer {
 public:
  // A collector added to the process logger (a logger keeps its outputs, so
  // each test installs its own and reads only what came after).
  static std::shared_ptr<ErrorLines> Install() {
    auto l = std::make_shared<ErrorLines>();
    utils::log::Std().AddMuxer(l);
    return l;
  }
  std::string Output(int level, const utils::log::Location&, std::string_view text) override {
    if (level <= utils::log::kError) {
      std::lock_guard g(mu_);
      lines_.emplace_back(text);
    }
    return {};
  }
  bool Has(const std::string& part) { return Count(part) > 0; }
  int Count(const std::string& part) {
    std::lock_guard g(mu_);
    int n = 0;
    for (const auto& l : lines_)
      if (l.find(part) != std::string::npos) ++n;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace tarni::transfer::testing
