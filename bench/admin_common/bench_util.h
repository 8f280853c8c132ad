#pragma once
// Shared helpers of the administration-layer benchmarks.
#include <cstdio>
#include <cstdlib>
#include <string>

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

}  // namespace bench_admin
