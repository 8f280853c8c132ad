#pragma once
// Shared helpers of the administration-layer benchmarks.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "utils/testing/sql_script.h"
#include "utils/utils/db/db.h"

namespace bench_admin {

// The variable's value; exits with a hint when it is not set.
inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == 0) {
    std::fprintf(stderr, "%s is not set: eval \"$(bash scripts/services.sh env)\" first\n", name);
    std::exit(2);
  }
  return v;
}

inline void Check(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "failed: %s\n", what.c_str());
    std::exit(1);
  }
}

template <class R>
void CheckR(const R& r, const std::string& what) {
  if (!r.ok()) {
    std::fprintf(stderr, "failed: %s: %s\n", what.c_str(), r.error().message.c_str());
    std::exit(1);
  }
}

// Runs the schema script through the shared test runner; exits on a failure.
inline void ApplyScript(tarni::utils::db::Database& d, const std::string& path) {
  CheckR(tarni::testing::ApplySqlScript(d, path), "schema script " + path);
}

// Multi-row inserts of `rows` rows, `per` rows a statement.
inline void Insert(tarni::utils::db::Database& d, const std::string& head, int cols, int64_t rows,
                   const std::function<void(int64_t, tarni::utils::db::Args&)>& row, int64_t per = 2000) {
  std::string one = "(" + tarni::utils::db::Placeholders(cols) + ")";
  for (int64_t start = 0; start < rows; start += per) {
    int64_t end = std::min(rows, start + per);
    std::string sql = head + " VALUES ";
    tarni::utils::db::Args args;
    args.reserve(static_cast<size_t>((end - start) * cols));
    for (int64_t i = start; i < end; ++i) {
      sql += (i == start ? "" : ",") + one;
      row(i, args);
    }
    CheckR(d.Exec(sql, args), head);
  }
}

// A 24-character id: the kind's letter, then the number.
inline std::string Id(const char* kind, int64_t i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s%022lld", kind, static_cast<long long>(i));
  return buf;
}

}  // namespace bench_admin
