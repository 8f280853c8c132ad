// Time, semaphore, sequence-number, socket, random and byte-order helpers
// of the Ubex library.
#pragma once

#include <semaphore.h>
#include <stdint.h>
#include <sys/time.h>
#include <sys/types.h>

namespace tarni::ubex {

// ---- time (wall clock, seconds and microseconds) ----
void TimeNow(timeval* out);
// (a - b) in microseconds, truncated to 32 bits.
int32_t TimeSubUsec(const timeval* a, const timeval* b);
// Adds usec and carries whole seconds (usec stays below 1,000,000).
void TimeAddUsec(timeval* t, int64_t usec);
// Milliseconds since base (or since the epoch without one), 32-bit.
uint32_t TimeNowJiffies(const timeval* base);
// The same count, 64-bit signed.
int64_t TimeNowJiffies2(const timeval* base);
void TimePartValue(const timeval* t, uint32_t* sec, uint32_t* usec);
// Sleeps usec microseconds; an interrupted sleep resumes with the rest.
void TimeDelay(int64_t usec);

// ---- counting semaphores (process-private) ----
typedef sem_t* os_sem_t;
// Allocates and initialises a semaphore into *cell; 0, or -1.
int os_sem_init(os_sem_t* cell, int shared, unsigned count);
void os_sem_destroy(os_sem_t* cell);
int os_sem_wait(os_sem_t* cell);
int os_sem_post(os_sem_t* cell);
// 0 when a unit was taken, -1 on time-out or error.
int os_sem_wait_timeout(os_sem_t* cell, int64_t usec);
int sem_wait_timeout(sem_t* sem, int64_t usec);

// ---- 16-bit wrapping sequence numbers (window 16382) ----
inline constexpr int kSeqWindow = 16382;
// > 0: a after b; < 0: a before b; 0 equal.
int seqnoCompare(uint16_t a, uint16_t b);
// Signed distance from b to a on the 16-bit circle.
int seqnoOffset(uint16_t a, uint16_t b);

// ---- sockets ----
// send/recv repeated at once on EINTR/EAGAIN (send writes the error text
// after "send error:" to stderr before each repeat).
ssize_t sock_send(int sock, const void* data, size_t len, int flags);
ssize_t sock_recv(int sock, void* buf, size_t size, int flags);

// ---- random ----
// A value 0..2^31-1 from the operating system's CSPRNG (getrandom).
uint32_t random_uint();
// Fills buf with len bytes from the CSPRNG; 0, or -1.
int random_bytes(void* buf, size_t len);

// ---- 64-bit byte order ----
uint64_t htonl64(uint64_t v);
uint64_t ntohl64(uint64_t v);

}  // namespace tarni::ubex
