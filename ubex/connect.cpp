#define UBEX_UNIT "connect"
// Client connect: the handshake on every interface at once, with retries,
// first round-trip times, and the settling of file size and block bitmap.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "ubex/v2_impl.h"
#include "ubex/ulog.h"

namespace tarni::ubex {

namespace {

// Result of one handshake run; sets *staleResume when a get's resume bitmap
// turned out to describe another file (the caller then retries without it).
int DoHandShakeConcurrent(Session* s, bool* staleResume) {
  *staleResume = false;
  uint8_t req[kHeaderLen + kHsRequestBodyCap];
  BuildHandshakeHeader(req, s->sessId);
  const int body = GenerateHandshake(s, req + kHeaderLen, kHsRequestBodyCap, 0);
  if (body < 0) return UBEX_ERR_INVALID;
  const int reqLen = kHeaderLen + body;
  static thread_local ParsedHandshake hs;
  alignas(8) uint8_t ans[kMaxAckDatagram];
  bool gotBitmap = false;
  for (uint16_t attempt = 1; attempt <= 4; ++attempt) {
    pollfd fds[kMaxInterfaces];
    int idx[kMaxInterfaces];
    int nf = 0;
    for (int i = 0; i < s->ifCount; ++i) {
      Interface& itf = s->interfaces[i];
      if (itf.status.load() != 3) continue;
      SetHandshakeChannel(req, i, attempt);
      itf.hsSendTime[attempt] = s->Now();
      if (::send(itf.sock, req, size_t(reqLen), 0) < 0) {
        itf.status.store(kChanBroken);
        continue;
      }
      fds[nf] = {itf.sock, POLLIN, 0};
      idx[nf++] = i;
    }
    if (nf == 0) break;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    int waiting = nf;
    while (waiting > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) {
        UBEX_LOG(4, "Select timeout\n");
        break;
      }
      int r = ::poll(fds, nfds_t(nf), int(left));
      if (r < 0) {
        if (errno == EINTR) continue;
        UBEX_LOG(1, "Select err \n");
        std::fprintf(stderr, "select err: %s\n", std::strerror(errno));
        break;
      }
      if (r == 0) {
        UBEX_LOG(4, "Select timeout\n");
        break;
      }
      for (int k = 0; k < nf; ++k) {
        if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLERR))) continue;
        Interface& itf = s->interfaces[idx[k]];
        ssize_t n = ::recv(fds[k].fd, ans, sizeof ans, MSG_DONTWAIT);
        if (n < 0) {
          if (errno != EAGAIN && errno != EINTR) {
            UBEX_LOG(1, "Recv handshake response err: %d, errno: %d, retry: %d \n", int(n), errno, attempt);
            if (errno != ECONNREFUSED) std::this_thread::sleep_for(std::chrono::milliseconds(200));
          }
          continue;
        }
        if (n < kHeaderLen || !IsVersion2(ans, size_t(n)) || PacketKind(ans) != kPktHandshake) continue;
        if (HeaderSessId(ans) != s->sessId) continue;
        int rc = ParseHandshake(ans + kHeaderLen, int(n) - kHeaderLen, &hs);
        if (rc != 0) return rc;
        if (std::strncmp(hs.name, s->fileName, 255) != 0) return UBEX_ERR_MALFORMED;
        if (s->method == 0) {
          if (!FileSizeFits(hs.fileSize, s->blockSize) || hs.fileSize < 1) return UBEX_ERR_MALFORMED;
          if (!gotBitmap) {
            if (s->bitmap && (s->bitmap->fileSize != hs.fileSize || s->bitmap->blockSize != uint32_t(s->blockSize))) {
              // The server built its view from our stale bitmap: start over.
              DestroyBitmapList(s->bitmap);
              s->bitmap = nullptr;
              *staleResume = true;
              return -1;
            }
            s->fileSize = hs.fileSize;
            if (!s->bitmap) {
              s->bitmap = CreateBitmapList(s->fileSize, 0, uint32_t(s->blockSize), 0);
              if (!s->bitmap) return UBEX_ERR_RESOURCE;
            } else if (s->ioBuffer) {
              IOBufferSetValidData(s->ioBuffer, s->bitmap->validBytes);
            }
            gotBitmap = true;
          }
        } else if (!gotBitmap) {
          int64_t off = hs.hasResume ? hs.resumeOffset : 0;
          if (off < 0 || off >= s->fileSize || off % s->blockSize != 0) off = 0;
          if (s->bitmap) DestroyBitmapList(s->bitmap);
          s->bitmap = CreateBitmapList(s->fileSize, off, uint32_t(s->blockSize), 0);
          if (!s->bitmap) {
            UBEX_LOG(1, "Can not create bitmap list for [%s]\n", s->fileName);
            return UBEX_ERR_RESOURCE;
          }
          if (hs.hasResume && hs.resumeLen > 0)
            (void)BitmapListUpdateInfo(s->bitmap, hs.resumeBits, hs.resumeLen, uint32_t(off / s->blockSize));
          gotBitmap = true;
        }
        (void)ubex_generate_encrypt_key(s->encryptType, s->fileName, s->key, s->iv);
        const uint16_t echoed = Get16(ans + 6);
        if (echoed >= 1 && echoed <= 4) {
          const int rtt = int(s->Now() - itf.hsSendTime[echoed]);
          s->channels[idx[k]].rtt = uint32_t(rtt);
          s->channels[idx[k]].baseRtt = rtt;
        }
        SetHandshakeChannel(req, idx[k], 1);
        if (::send(itf.sock, req, size_t(reqLen), 0) < 0) {
          itf.status.store(kChanBroken);
        } else {
          itf.status.store(4);
          itf.lastAckTime.store(s->Now());
          UBEX_LOG(4, "Channel %d connected , rtt : %d, retry %d\n", idx[k], s->channels[idx[k]].baseRtt, attempt);
        }
        fds[k].fd = -1;
        --waiting;
      }
    }
    bool any3 = false;
    for (int i = 0; i < s->ifCount; ++i) any3 |= s->interfaces[i].status.load() == 3;
    if (!any3) break;
  }
  for (int i = 0; i < s->ifCount; ++i)
    if (s->interfaces[i].status.load() == 4) return 0;
  return UBEX_ERR_TIMEOUT;
}

}  // namespace

int UbexConnect2(Session* s, int method, const char* host, uint16_t port, const char* name,
                 int64_t size, int blockSize) {
  sockaddr_in srv{};
  srv.sin_family = AF_INET;
  srv.sin_port = htons(port);
  if (!host || inet_pton(AF_INET, host, &srv.sin_addr) != 1) return UBEX_ERR_INVALID;
  if (s->ifCount == 0) {
    // One channel from an ephemeral port.
    const int rc = V2BindClient(s, "0.0.0.0", 0);
    if (rc != 0) return rc;
  }
  for (int i = 0; i < s->ifCount; ++i) {
    Interface& itf = s->interfaces[i];
    if (itf.sock >= 0 && ::connect(itf.sock, reinterpret_cast<sockaddr*>(&srv), sizeof srv) == 0)
      itf.status.store(3);
    else
      itf.status.store(kChanBroken);
  }
  UBEX_LOG(3, "ubex_connect to %s:%d, sessid: 0x%x, filename: %s, size: %d\n", host, port, s->sessId,
           name, int(size));
  s->method = method;
  s->fileSize = size;
  std::strncpy(s->fileName, name, 255);
  s->fileName[255] = 0;
  s->blockSize = blockSize;
  if (method == 0) {
    // The server names the size only in its answer: the resume file must
    // name this get's block size, its size is checked against the server's.
    s->bitmap = LoadRBMFile(&s->storage, s->fileName, 0, uint32_t(s->blockSize));
    // A resume file whose block numbers do not fit the packets' 32 bits is
    // no bitmap of any file this client can get.
    if (s->bitmap && !FileSizeFits(s->bitmap->fileSize, int(s->bitmap->blockSize))) {
      DestroyBitmapList(s->bitmap);
      s->bitmap = nullptr;
    }
    UBEX_LOG(4, "Load RBM file for %s %s\n", s->fileName, s->bitmap ? "success" : "failed");
  }
  bool stale = false;
  int rc = DoHandShakeConcurrent(s, &stale);
  if (stale) {
    // A resume file of another file: drop it and shake hands again as a new
    // connection without it, so both sides agree that every block is missing.
    DeleteRBMFile(&s->storage, s->fileName);
    // The server made a connection for the first id: tell it that it ends.
    uint8_t fin[kHeaderLen];
    BuildClose(fin, s->sessId);
    for (int i = 0; i < s->ifCount; ++i)
      if (s->interfaces[i].status.load() != kChanBroken) (void)::send(s->interfaces[i].sock, fin, sizeof fin, 0);
    s->sessId = 0;
    do {
      s->sessId = random_uint();
    } while (s->sessId == 0);
    for (int i = 0; i < s->ifCount; ++i)
      if (s->interfaces[i].status.load() != kChanBroken) s->interfaces[i].status.store(3);
    rc = DoHandShakeConcurrent(s, &stale);
  }
  for (int i = 0; i < s->ifCount; ++i) {
    UBEX_LOG(4, "Channel [%d] state :%d\n", i, s->interfaces[i].status.load());
    UBEX_LOG(3, "Session: 0x%x, Channel [%d] state :%d, fd: %d\n", s->sessId, i,
             s->interfaces[i].status.load(), s->interfaces[i].sock);
    if (s->interfaces[i].status.load() == 4) {
      s->channels[i].status.store(kChanActive);
      s->channels[i].winLen = 1000;
    }
  }
  s->chanCount.store(s->ifCount);
  bool up = false;
  for (int i = 0; i < s->ifCount; ++i) up |= s->interfaces[i].status.load() == 4;
  if (up && method == 0) {
    const int anew = MakeGetFileAnew(s);
    if (anew != 0) return anew;
  }
  // From here on the size, the bitmap and the interfaces stay as they are:
  // statistics may read them from other threads.
  s->connected.store(true, std::memory_order_release);
  for (int i = 0; i < s->ifCount; ++i)
    if (s->interfaces[i].status.load() == 4) return 0;
  return rc;
}

}  // namespace tarni::ubex
