// Waiting for the stop signal.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include "utils/appkit/appkit.h"

namespace tarni::appkit {

namespace {

int g_pipe_write = -1;

void OnEndSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  ssize_t n = ::write(g_pipe_write, &b, 1);
  (void)n;
  errno = saved;
}

}  // namespace

int WaitEndSignal() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  g_pipe_write = fds[1];
  struct sigaction sa {};
  sa.sa_handler = OnEndSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  struct sigaction old_int {}, old_term {};
  ::sigaction(SIGINT, &sa, &old_int);
  ::sigaction(SIGTERM, &sa, &old_term);

  int got = 0;
  std::thread waiter([&] {
    unsigned char b = 0;
    for (;;) {
      ssize_t n = ::read(fds[0], &b, 1);
      if (n == 1) break;
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    got = b;
    std::printf("\n%s\n", got == SIGINT ? "interrupt" : "terminated");
    std::fflush(stdout);
  });
  waiter.join();

  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(SIGINT, &dfl, nullptr);
  ::sigaction(SIGTERM, &dfl, nullptr);
  // The write end stays open: a signal that arrives between the two calls
  // above still finds a valid descriptor.
  ::close(fds[0]);
  return got;
}

}  // namespace tarni::appkit
