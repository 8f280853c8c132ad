// Moves UDP datagrams in batches to cut the number of system calls. On the receiving side,
// RecvBatch::Recv fills fixed buffers and notes a segment size per message, which ForEach then
// uses to split a merged run, so Recv must come before ForEach and the data lasts until the next
// Recv. On the sending side, SendRun tries one segmented message and otherwise sends packet by
// packet, remembering a refusal in the caller's offload flag.
#define UBEX_UNIT "udp_io"
#include "ubex/udp_io.h"

#include <netinet/udp.h>

#include <cerrno>
#include <cstring>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace tarni::ubex {

namespace {
constexpr size_t kCtrlBytes = CMSG_SPACE(sizeof(int));
// Sizes the stack arrays in SendRun. Longer runs are cut to this, so a caller must compare the
// result with its own count.
constexpr int kMaxRun = 64;
}  // namespace

// The result is ignored because a kernel without this option delivers single datagrams, which
// ForEach handles as runs of one.
void EnableRecvOffload(int fd) {
  int one = 1;
  (void)::setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one);
}

void SetSocketBuffers(int fd, int rcvBytes, int sndBytes) {
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvBytes, sizeof rcvBytes) != 0)
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvBytes, sizeof rcvBytes);
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &sndBytes, sizeof sndBytes) != 0)
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndBytes, sizeof sndBytes);
}

// Each message gets kMsgBytes whatever maxDatagram is, since a merged run can be far longer than
// one datagram. The iovecs point into bufs_, which must therefore never be resized.
RecvBatch::RecvBatch(int maxDatagram)
    : maxDatagram_(maxDatagram), bufs_(size_t(kMsgs) * kMsgBytes), ctrl_(size_t(kMsgs) * kCtrlBytes) {
  std::memset(msgs_, 0, sizeof msgs_);
  for (int i = 0; i < kMsgs; ++i) {
    iovs_[i].iov_base = bufs_.data() + size_t(i) * kMsgBytes;
    iovs_[i].iov_len = kMsgBytes;
    segSize_[i] = 0;
  }
}

int RecvBatch::Recv(int fd) {
  // The kernel overwrites the name length, control length and flags on each call, so they are
  // reset here; a control length left short would lose the segment size.
  for (int i = 0; i < kMsgs; ++i) {
    msghdr& h = msgs_[i].msg_hdr;
    h.msg_name = &addrs_[i];
    h.msg_namelen = sizeof addrs_[i];
    h.msg_iov = &iovs_[i];
    h.msg_iovlen = 1;
    h.msg_control = ctrl_.data() + size_t(i) * kCtrlBytes;
    h.msg_controllen = kCtrlBytes;
    h.msg_flags = 0;
    msgs_[i].msg_len = 0;
  }
  int n;
  do {
    n = ::recvmmsg(fd, msgs_, kMsgs, MSG_DONTWAIT, nullptr);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
  for (int i = 0; i < n; ++i) {
    segSize_[i] = 0;
    msghdr& h = msgs_[i].msg_hdr;
    if (h.msg_namelen < sizeof(sockaddr_in)) std::memset(&addrs_[i], 0, sizeof addrs_[i]);
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
      if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
        int seg;
        std::memcpy(&seg, CMSG_DATA(c), sizeof seg);
        // With 3000 bytes and a segment size of 1316, ForEach hands out 1316, 1316 and 368 bytes.
        // A size of 0 means the message is one datagram.
        if (seg > 0) segSize_[i] = seg;
      }
    }
  }
  return n;
}

int SendRun(int fd, const sockaddr_in* to, const uint8_t* buf, int segSize, int count, int lastLen,
            bool* offload) {
  if (count <= 0) return 0;
  if (count > kMaxRun) count = kMaxRun;
  const socklen_t tolen = to ? socklen_t(sizeof *to) : 0;
  if (count > 1 && *offload) {
    // Three packets with segSize 1316 and lastLen 500 make one buffer of 2 * 1316 + 500 = 3132
    // bytes.
    iovec iov{const_cast<uint8_t*>(buf), size_t(segSize) * size_t(count - 1) + size_t(lastLen)};
    alignas(cmsghdr) uint8_t ctrl[CMSG_SPACE(sizeof(uint16_t))] = {};
    msghdr h{};
    h.msg_name = const_cast<sockaddr_in*>(to);
    h.msg_namelen = tolen;
    h.msg_iov = &iov;
    h.msg_iovlen = 1;
    h.msg_control = ctrl;
    h.msg_controllen = sizeof ctrl;
    cmsghdr* c = CMSG_FIRSTHDR(&h);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    const uint16_t seg = uint16_t(segSize);
    std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
    ssize_t r;
    do {
      r = ::sendmsg(fd, &h, 0);
    } while (r < 0 && errno == EINTR);
    if (r >= 0) return count;
    // No offload on this path (or this kernel): one message per packet.
    if (errno != EIO && errno != EINVAL && errno != ENOPROTOOPT && errno != EOPNOTSUPP) return -1;
    *offload = false;
  }
  mmsghdr msgs[kMaxRun];
  iovec iovs[kMaxRun];
  std::memset(msgs, 0, sizeof(mmsghdr) * size_t(count));
  for (int i = 0; i < count; ++i) {
    iovs[i].iov_base = const_cast<uint8_t*>(buf + size_t(i) * size_t(segSize));
    iovs[i].iov_len = size_t(i + 1 == count ? lastLen : segSize);
    msgs[i].msg_hdr.msg_name = const_cast<sockaddr_in*>(to);
    msgs[i].msg_hdr.msg_namelen = tolen;
    msgs[i].msg_hdr.msg_iov = &iovs[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  int sent = 0;
  while (sent < count) {
    const int r = ::sendmmsg(fd, msgs + sent, unsigned(count - sent), 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      // An error after some packets went out is reported as a partial count, not as -1.
      return sent > 0 ? sent : -1;
    }
    sent += r;
  }
  return sent;
}

}  // namespace tarni::ubex
