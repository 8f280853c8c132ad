#pragma once
// Fires one call `n` times at once: each call runs on its own thread, and
// every thread waits at one latch until all of them are ready, so the calls
// meet the program as closely together as threads allow (no sleeps). The
// results come back in call order.
//
//   auto answers = tarni::testing::Burst(16, [&](int i) { return Post("/projects", body(i)); });
//   EXPECT_EQ(std::count_if(answers.begin(), answers.end(), [](auto& a) { return a.status == 200; }), 1);
#include <functional>
#include <latch>
#include <thread>
#include <type_traits>
#include <vector>

namespace tarni::testing {

template <class Fn>
auto Burst(int n, Fn fn) -> std::vector<std::invoke_result_t<Fn&, int>> {
  using R = std::invoke_result_t<Fn&, int>;
  std::vector<R> out(static_cast<size_t>(n));
  std::latch ready(n);
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i)
    threads.emplace_back([&, i] {
      ready.arrive_and_wait();
      out[static_cast<size_t>(i)] = fn(i);
    });
  for (auto& t : threads) t.join();
  return out;
}

}  // namespace tarni::testing
