/*
 * Creates a uniquely named database over an admin connection, then opens a second connection bound
 * to it and wraps that in the Store the tests work with. Derived fixtures adjust SetUp through the
 * virtual methods: connection options, manager tables and synchronisation. A derived SetUp must
 * run this one first.
 */
#pragma once
// A fresh MariaDB database per test with the platform schema script applied and the
// transfer tables synchronised.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "transfer/models/store.h"
#include "transfer/models/tables.h"
#include "utils/testing/temp_db.h"
#include "utils/testing/test_env.h"
#include "utils/utils/db/db.h"

namespace tarni::transfer::models::testing {

#ifndef TARNI_MODELS_FIXTURE_SQL
#error "TARNI_MODELS_FIXTURE_SQL must name the fixture schema file"
#endif

class DbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto env = tarni::testing::RequireMysql();
    name_ = tarni::testing::UniqueName("tm");
    auto admin = db::Database::Open("mysql", env.Dsn());
    ASSERT_TRUE(admin.ok()) << admin.error().message;
    admin_ = std::move(*admin);
    auto c = admin_->Exec("CREATE DATABASE `" + name_ + "` CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci");
    ASSERT_TRUE(c.ok()) << c.error().message;
    // Set after the CREATE succeeded, so that TearDown, which GoogleTest runs even when SetUp
    // failed, drops just what this test made.
    created_ = true;
    std::string dsn = env.user + ":" + env.password + "@tcp(" + env.host + ":" + std::to_string(env.port) + ")/" +
                      name_ + "?parseTime=true";
    auto d = db::Database::Open("mysql", dsn, Options());
    ASSERT_TRUE(d.ok()) << d.error().message;
    store_ = std::make_unique<Store>(std::shared_ptr<db::Database>(std::move(*d)));
    if (WithManagerTables()) ApplyFixture();
    if (WithSync()) {
      auto st = SyncTables(*store_);
      ASSERT_TRUE(st.ok()) << st.error().message;
    }
  }

  void TearDown() override {
    // The store is released before its database is dropped; the DROP runs on the admin connection,
    // which is not bound to that database.
    store_.reset();
    if (created_ && admin_) (void)admin_->Exec("DROP DATABASE IF EXISTS `" + name_ + "`");
  }

  virtual db::Options Options() const { return db::Options{}; }
  virtual bool WithManagerTables() const { return true; }
  virtual bool WithSync() const { return true; }

  void ApplyFixture() { tarni::testing::ApplyScript(store_->db(), TARNI_MODELS_FIXTURE_SQL); }

  void Sql(const std::string& sql, const db::Args& args = {}) {
    // A failed statement marks the test as failed but ends this helper alone; the calling test
    // continues with its next line.
    auto r = store_->db().Exec(sql, args);
    ASSERT_TRUE(r.ok()) << r.error().message << ": " << sql;
  }

  Store& store() { return *store_; }
  const std::string& name() const { return name_; }

  std::unique_ptr<db::Database> admin_;
  std::unique_ptr<Store> store_;
  std::string name_;
  bool created_ = false;
};

}  // namespace tarni::transfer::models::testing
