/*
 * Gives tests their connection settings from environment variables, along with names and folders
 * that don't collide between tests. RequireMysql and RequireRedisUrl go through RequireEnv, so one
 * absent variable ends the test before it connects anywhere. RunMariadbClient takes the settings
 * read this way and turns them into a shell command.
 */
#include "utils/testing/test_env.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>

namespace tarni::testing {

std::string RequireEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') {
    std::string msg = std::string("environment variable ") + name +
                      " is not set: start the test servers with `eval \"$(bash scripts/services.sh env)\"` "
                      "after `bash scripts/services.sh start`";
    // ADD_FAILURE records the failure but doesn't leave the function; the throw does that, even
    // from helpers that return a value.
    ADD_FAILURE() << msg;
    throw std::runtime_error(msg);
  }
  return v;
}

std::string MysqlEnv::Dsn() const {
  return user + ":" + password + "@tcp(" + host + ":" + std::to_string(port) + ")/" + database;
}

MysqlEnv RequireMysql() {
  MysqlEnv e;
  e.host = RequireEnv("TARNI_TEST_MYSQL_HOST");
  e.port = std::stoi(RequireEnv("TARNI_TEST_MYSQL_PORT"));
  e.user = RequireEnv("TARNI_TEST_MYSQL_USER");
  e.password = RequireEnv("TARNI_TEST_MYSQL_PASSWORD");
  e.database = RequireEnv("TARNI_TEST_MYSQL_DATABASE");
  return e;
}

ClientRun RunMariadbClient(const MysqlEnv& env, const std::string& database, const std::string& script) {
  const std::string cmd = "MYSQL_PWD='" + env.password + "' mariadb --no-defaults -h " + env.host + " -P " +
                          std::to_string(env.port) + " -u " + env.user + " " + database + " < '" + script + "' 2>&1";
  // status stays -1 if popen fails. Otherwise it is pclose's raw wait status: 0 is success, but
  // exit code 1 arrives as 256.
  ClientRun r;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
    r.status = ::pclose(p);
  }
  return r;
}

std::string RequireRedisUrl() { return RequireEnv("TARNI_TEST_REDIS_URL"); }

std::string UniqueName(const std::string& prefix) {
  // The counter separates names within a process, the pid separates parallel processes, and the
  // random part covers a reused pid.
  static std::atomic<int> counter{0};
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return prefix + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + "_" +
         std::to_string(rng() % 1000000);
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tarni-test-XXXXXX").string();
  // mkdtemp replaces the X's in tmpl itself, so path_ is copied only afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace tarni::testing
