// Batched datagram I/O of the UDP back end: several datagrams per system
// call in both directions. The datagrams on the wire are exactly those sent
// one by one: segmentation offload (UDP_SEGMENT) cuts a run of equal-sized
// packets into separate datagrams, and receive offload (UDP_GRO) hands a run
// of equal-sized datagrams up together with their size, which is cut apart
// again here.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <vector>

namespace tarni::ubex {

// Asks the kernel to hand up runs of datagrams of one flow together.
void EnableRecvOffload(int fd);

// Sets the socket's receive and send buffers to rcvBytes and sndBytes. The
// forced form (SO_RCVBUFFORCE, SO_SNDBUFFORCE) is tried first, since it may
// go beyond the system's limit (net.core.rmem_max, wmem_max) for a process
// allowed to; without that permission the plain form asks for the same and
// the kernel caps it at the limit. A buffer too small only costs losses,
// which the protocol repairs, so neither failure is an error.
void SetSocketBuffers(int fd, int rcvBytes, int sndBytes);

// Receives what is queued on a socket, up to kMsgs system-level messages in
// one call, each possibly a run of datagrams of one size.
class RecvBatch {
 public:
  static constexpr int kMsgs = 16;
  static constexpr int kMsgBytes = 65536;
  // Datagrams longer than maxDatagram are cut to it, as a plain read into a
  // buffer of that size would.
  explicit RecvBatch(int maxDatagram);
  // Number of messages read (0 when nothing is queued), or -1 with errno.
  int Recv(int fd);
  // The datagrams of message m: calls fn(data, len, from) for each; the
  // handler may change the bytes it is given.
  template <class Fn>
  void ForEach(int m, Fn&& fn) {
    uint8_t* p = bufs_.data() + size_t(m) * kMsgBytes;
    int left = int(msgs_[m].msg_len);
    const int seg = segSize_[m] > 0 ? segSize_[m] : left;
    while (left > 0) {
      const int n = left < seg ? left : seg;
      fn(p, n < maxDatagram_ ? n : maxDatagram_, addrs_[m]);
      p += n;
      left -= n;
    }
  }

 private:
  int maxDatagram_;
  std::vector<uint8_t> bufs_;
  std::vector<uint8_t> ctrl_;
  mmsghdr msgs_[kMsgs];
  iovec iovs_[kMsgs];
  sockaddr_in addrs_[kMsgs];
  int segSize_[kMsgs];
};

// Sends count packets laid out back to back with a stride of segSize bytes,
// every one segSize long except the last, which is lastLen long; to is the
// destination (null on a connected socket). Uses segmentation offload when
// *offload is set and clears it when the kernel refuses it, falling back to
// one message per packet. Returns the packets handed to the kernel, or -1
// with errno when none could be.
int SendRun(int fd, const sockaddr_in* to, const uint8_t* buf, int segSize, int count, int lastLen,
            bool* offload);

}  // namespace tarni::ubex
