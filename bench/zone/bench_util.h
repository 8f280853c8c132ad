#pragma once
// Helpers of the zone benchmarks.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace tarni::zone::bench {

// The variable's value; ends the benchmark with a hint when it is unset.
inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) {
    std::fprintf(stderr, "%s is not set: eval \"$(bash scripts/services.sh env)\" first\n", name);
    std::exit(2);
  }
  return v;
}

// The p-quantile (0..1) of the samples.
inline double Pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return v[i];
}

}  // namespace tarni::zone::bench
