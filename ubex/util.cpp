// Time, semaphore, sequence-number, socket, random and byte-order helpers.
#include "ubex/util.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>

namespace tarni::ubex {

void TimeNow(timeval* out) { gettimeofday(out, nullptr); }

// Gives a - b in microseconds: 10.000100 s minus 9.999900 s is 1000000 - 999800 = 200. Only the
// low 32 bits are kept, so the result is meaningful for gaps up to about 2147 seconds either way.
int32_t TimeSubUsec(const timeval* a, const timeval* b) {
  int64_t d = (static_cast<int64_t>(a->tv_sec) - b->tv_sec) * 1000000 +
              (static_cast<int64_t>(a->tv_usec) - b->tv_usec);
  return static_cast<int32_t>(static_cast<uint32_t>(d));
}

void TimeAddUsec(timeval* t, int64_t usec) {
  int64_t u = static_cast<int64_t>(t->tv_usec) + usec;
  int64_t carry = u / 1000000;
  u %= 1000000;
  // C++ division rounds toward zero, so a negative sum needs a borrow to keep tv_usec within
  // 0..999999. Adding -500000 to 200000 leaves -300000, which becomes 700000 with one second less.
  if (u < 0) {
    u += 1000000;
    --carry;
  }
  t->tv_sec += carry;
  t->tv_usec = static_cast<suseconds_t>(u);
}

int64_t TimeNowJiffies2(const timeval* base) {
  timeval now;
  gettimeofday(&now, nullptr);
  if (!base) return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_usec / 1000;
  return (static_cast<int64_t>(now.tv_sec) - base->tv_sec) * 1000 +
         (static_cast<int64_t>(now.tv_usec) - base->tv_usec) / 1000;
}

// Wraps about every 49.7 days, so two values should be compared through their unsigned difference.
uint32_t TimeNowJiffies(const timeval* base) {
  return static_cast<uint32_t>(TimeNowJiffies2(base));
}

void TimePartValue(const timeval* t, uint32_t* sec, uint32_t* usec) {
  if (sec) *sec = static_cast<uint32_t>(t->tv_sec);
  if (usec) *usec = static_cast<uint32_t>(t->tv_usec);
}

void TimeDelay(int64_t usec) {
  if (usec <= 0) return;
  timespec req{static_cast<time_t>(usec / 1000000), static_cast<long>(usec % 1000000) * 1000};
  timespec rem{};
  while (nanosleep(&req, &rem) != 0) {
    if (errno != EINTR) return;
    // Continuing with the remaining time keeps signals from stretching the delay.
    req = rem;
  }
}

// The cell owns a heap-allocated semaphore until os_sem_destroy. Its old value is overwritten
// unread, so a live cell must not be initialised again; on failure it is left unchanged.
int os_sem_init(os_sem_t* cell, int shared, unsigned count) {
  if (!cell) return -1;
  auto* s = new (std::nothrow) sem_t;
  if (!s) return -1;
  if (sem_init(s, shared, count) != 0) {
    delete s;
    return -1;
  }
  *cell = s;
  return 0;
}

// Clearing the cell turns a second destroy into a no-op and makes later waits and posts return -1.
// No thread may still be waiting on it.
void os_sem_destroy(os_sem_t* cell) {
  if (!cell || !*cell) return;
  sem_destroy(*cell);
  delete *cell;
  *cell = nullptr;
}

int os_sem_wait(os_sem_t* cell) {
  if (!cell || !*cell) return -1;
  while (sem_wait(*cell) != 0) {
    if (errno != EINTR) return -1;
  }
  return 0;
}

int os_sem_post(os_sem_t* cell) {
  if (!cell || !*cell) return -1;
  return sem_post(*cell) == 0 ? 0 : -1;
}

int sem_wait_timeout(sem_t* sem, int64_t usec) {
  if (!sem) return -1;
  timeval now;
  gettimeofday(&now, nullptr);
  // sem_timedwait expects an absolute wall-clock time. Computing it once means that retries after
  // a signal keep the same deadline; a negative timeout acts as 0.
  TimeAddUsec(&now, usec < 0 ? 0 : usec);
  timespec deadline{now.tv_sec, static_cast<long>(now.tv_usec) * 1000};
  while (sem_timedwait(sem, &deadline) != 0) {
    if (errno != EINTR) return -1;
  }
  return 0;
}

int os_sem_wait_timeout(os_sem_t* cell, int64_t usec) {
  if (!cell || !*cell) return -1;
  return sem_wait_timeout(*cell, usec);
}

// Only the sign matters: beyond kSeqWindow the numbers are taken to have wrapped and the order is
// reversed, without correcting the distance. seqnoOffset gives the true distance.
int seqnoCompare(uint16_t a, uint16_t b) {
  int d = static_cast<int>(a) - static_cast<int>(b);
  if (d < -kSeqWindow || d > kSeqWindow) return static_cast<int>(b) - static_cast<int>(a);
  return d;
}

int seqnoOffset(uint16_t a, uint16_t b) {
  int d = static_cast<int>(a) - static_cast<int>(b);
  // When the difference lies outside the window, one turn of 65536 is added or removed: a = 2, b =
  // 65534 gives -65532 + 65536 = 4, and the swapped pair gives -4.
  if (d < -kSeqWindow || d > kSeqWindow) return b < a ? d - 65536 : d + 65536;
  return d;
}

ssize_t sock_send(int sock, const void* data, size_t len, int flags) {
  for (;;) {
    ssize_t r = send(sock, data, len, flags);
    if (r >= 0 || (errno != EINTR && errno != EAGAIN)) return r;
    char buf[128];
    // The GNU strerror_r may return text held outside buf, so its return value is printed.
    std::fprintf(stderr, "send error:%s\n", strerror_r(errno, buf, sizeof(buf)));
  }
}

ssize_t sock_recv(int sock, void* buf, size_t size, int flags) {
  for (;;) {
    ssize_t r = recv(sock, buf, size, flags);
    if (r >= 0 || (errno != EINTR && errno != EAGAIN)) return r;
  }
}

namespace {
// The kernel's generator through its device, for a kernel without the
// getrandom system call.
int UrandomBytes(uint8_t* p, size_t len) {
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  while (len > 0) {
    ssize_t r = read(fd, p, len);
    if (r < 0 && errno == EINTR) continue;
    // End of file counts as failure too; otherwise the loop would never finish.
    if (r <= 0) {
      close(fd);
      return -1;
    }
    p += r;
    len -= static_cast<size_t>(r);
  }
  close(fd);
  return 0;
}
}  // namespace

int random_bytes(void* buf, size_t len) {
  auto* p = static_cast<uint8_t*>(buf);
  while (len > 0) {
    ssize_t r = getrandom(p, len, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      // p and len have already advanced, so the fallback fills only what is still missing.
      return errno == ENOSYS ? UrandomBytes(p, len) : -1;
    }
    p += r;
    len -= static_cast<size_t>(r);
  }
  return 0;
}

uint32_t random_uint() {
  uint32_t v = 0;
  // getrandom blocks until the kernel's pool is ready and then never fails
  // for a 4-byte request; nothing else is a source of session ids.
  while (random_bytes(&v, sizeof(v)) != 0) TimeDelay(1000);
  // Clearing the top bit keeps the value within 0..2147483647, so it stays non-negative as an
  // int32.
  return v & 0x7FFFFFFFu;
}

// Converts each half and swaps the two: on a little-endian machine 0x0102030405060708 becomes
// 0x0807060504030201. Applying it twice restores the value, which is why ntohl64 can reuse it.
uint64_t htonl64(uint64_t v) {
  return (static_cast<uint64_t>(htonl(static_cast<uint32_t>(v))) << 32) |
         htonl(static_cast<uint32_t>(v >> 32));
}

uint64_t ntohl64(uint64_t v) { return htonl64(v); }

}  // namespace tarni::ubex
