// Core session of the UDP back end (back end 0): one record per client,
// listening endpoint or accepted connection, with the channel state shared by
// the receive path, the send path and pacing.
#pragma once

#include <netinet/in.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <semaphore>
#include <thread>
#include <vector>

#include "ubex/message.h"
#include "ubex/ratecontroll.h"
#include "ubex/udp_base.h"

namespace tarni::ubex {

constexpr int kMaxInterfaces = 16;
constexpr int kChanActive = 1;   // QUIL_RCV_ACTIVE
constexpr int kChanBroken = 5;

enum SessionState { kStNew = 0, kStListening = 1, kStHandshake = 2, kStTransfer = 3, kStEnding = 4 };

struct Channel {
  // Peer address: pinned by the channel's handshake.
  sockaddr_in peer{};
  std::atomic<int> status{0};

  // Receiving side (measurement window), guarded by the session's recvLock.
  uint32_t winLen = 0;
  uint32_t winStart = 0;
  bool winOpen = false;      // a window runs from winStart (which may be ms 0)
  uint32_t winPackets = 0;
  uint64_t winBytes = 0;
  uint32_t winLoss = 0;
  uint64_t winJitterSum = 0;
  uint32_t lastWinPackets = 0;
  uint32_t lastWinLoss = 0;
  uint64_t smoothRate = 0;   // bit/s (the ack's 32-bit field is clamped when built)
  uint32_t jitter = 0;
  uint32_t rtt = 0;
  uint16_t highSeq = 0;
  // highSeq once the packets up to it are stored (their bits set): what
  // acks report, so that an ack never shows a block as missing that a
  // batch read before its highest number is still storing.
  uint16_t ackedHigh = 0;
  uint32_t highSendTime = 0;  // the sender's stamp on highSeq's packet
  bool highSeen = false;      // highSendTime holds a stamp
  uint32_t lastArrival = 0;
  bool arrivalSeen = false;  // lastArrival holds a time (which may be ms 0)
  uint32_t lastSendTime = 0;
  uint32_t declaredRate = 0;
  // The lowest and highest rate the storage asked since the window was last
  // evaluated (FollowStorageBetweenWindows; 0: none): a header carrying one
  // of them does not restart the window, which then ran at more than one
  // rate (winStorageMoved) and announces none in its sample.
  uint32_t storageAskLow = 0;
  uint32_t storageAskHigh = 0;
  bool winStorageMoved = false;
  OneWayDelay owd;           // of the data packets: a queue on the path
  uint32_t askRate = 0;      // B/s the acks ask for
  Bwe bwe;                   // one estimator per channel

  // Sending side.
  std::atomic<uint32_t> sendRate{0};
  std::atomic<int32_t> tokens{0};
  int64_t lastRefillUs = 0;      // pacing clock of the last refill, microseconds
  uint64_t refillCredit = 0;     // bytes x 1e6 earned towards the next token
  int baseRtt = 0;
  std::atomic<int> rttS{0};
  std::atomic<int> jitterS{0};
  std::atomic<uint32_t> packets{0};
  std::atomic<uint32_t> lost{0};
  std::atomic<uint64_t> bitrate{0};
  uint32_t secStart = 0;
  uint64_t secBytes = 0;
  uint16_t chanSeq = 0;
  // kAckedSeqSeen | the highest channel sequence the receiver's acks say it
  // has read; 0 before an ack reported the channel.
  std::atomic<uint32_t> ackedSeq{0};
  static constexpr uint32_t kAckedSeqSeen = 0x10000;
  // AckReadView (tail_offers.h) packed: the same sequence with the blocks
  // the bitmap taken in from the same ack covers; stored after the bitmap.
  std::atomic<uint64_t> ackReadView{0};
};

struct Interface {
  char name[32] = {};
  int sock = -1;
  std::atomic<int> status{0};   // 1 bound, 3 connected, 4 usable, 5 broken
  uint32_t hsSendTime[5] = {};  // send time of handshake attempts 1..4
  uint32_t estBw = 0;
  uint64_t bytesSent = 0;
  std::atomic<uint32_t> lastAckTime{0};
};

struct AckRing {
  int first = -1;
  int pos = -1;
  uint16_t oldest = 0;
  uint16_t newest = 0;
  uint16_t nums[128] = {};
  uint32_t times[128] = {};
};
void AppendAckRec(AckRing* r, uint16_t no, uint32_t time);
int GetAckSendTime(const AckRing* r, uint16_t no, uint32_t* time);

// The UDP socket of a listening endpoint, shared by the connections it made:
// they send through it, so it is closed when the last of them lets it go,
// never while one may still use its descriptor number.
struct SharedSocket {
  explicit SharedSocket(int f) : fd(f) {}
  ~SharedSocket();
  SharedSocket(const SharedSocket&) = delete;
  SharedSocket& operator=(const SharedSocket&) = delete;
  const int fd;
  std::mutex sendLock;  // serialises the periodic acks of the connections
};

struct Session {
  uint32_t sessId = 0;
  int passive = 0;
  std::atomic<int> state{kStNew};
  int sock = -1;  // sockRef's descriptor, -1 without one
  std::shared_ptr<SharedSocket> sockRef;
  int pktBufSize = kPktBufSize;
  std::atomic<int> error{0};
  // Socket buffers asked for. The receive buffer holds what arrives while
  // the receiving thread is busy: 64 MiB is 27 ms at 20 Gbit/s, room for a
  // scheduling delay on a loaded machine, where 1 MiB overflowed and 16 MiB
  // (9 ms at 15 Gbit/s) overflowed on a 4 GiB put into a file. Memory is
  // taken only as datagrams wait.
  int rcvBufSize = 64 * 1048576;
  int sndBufSize = 4 * 1048576;
  std::thread listenThread;
  bool listenThreadOn = false;
  std::thread procThread;
  bool procThreadOn = false;
  std::atomic<bool> procDone{false};  // the processing thread has delivered its end
  int encryptType = 0;
  unsigned char key[64] = {};
  unsigned char iv[64] = {};
  Channel channels[kMaxChannels];
  std::atomic<int> chanCount{0};
  std::atomic<int> lostPackets{0};
  std::atomic<uint16_t> ackSeq{0};
  uint32_t nextAckTime = 0;
  std::mutex ackRingLock;
  AckRing ackRing;
  int ifCount = 0;
  Interface interfaces[kMaxInterfaces];
  std::atomic<uint16_t> lastAckNo{0};
  std::atomic<uint32_t> lastAckTime{0};
  // When the last ack whose bitmap has been applied arrived (0 = none yet).
  std::atomic<uint32_t> lastBitmapAckTime{0};
  std::atomic<int64_t> trafficBytes{0};
  int blockSize = 992;
  int ioBlocks = 128;
  int64_t fileSize = 0;
  char fileName[256] = {};
  BitmapList* bitmap = nullptr;
  // Sender: ms of the running send run (the bitmap's clock while sending).
  std::atomic<uint32_t> runClock{0};
  std::atomic<uint32_t> lastRecvTime{0};
  // Rates in bytes per second, 64-bit: the options' 32-bit bit rates end at
  // 2.15 Gbit/s, their 64-bit forms and the asked rates do not.
  std::atomic<int64_t> maxRate{0};
  std::atomic<int64_t> curRate{5242880};
  unsigned char authData[128] = {};
  int authLen = 0;
  UbexAuthorizeFn authorize = nullptr;
  std::atomic<int64_t> payloadBytes{0};
  std::atomic<bool> finished{false};
  int method = 0;
  StorageOps storage{};
  // Set once before the receiving or sending starts (an upload child's by
  // its storage thread) and freed only by close, after every thread that
  // uses it has ended.
  std::atomic<IOBuffer*> ioBuffer{nullptr};
  int64_t backlogBytes = kIODefaultBacklogBytes;  // option 13
  // Upload child: its file is created (and preallocated) and opened on a
  // thread of its own, so the listener answers the handshake at once.
  std::thread storageThread;
  std::atomic<int> storageState{0};  // 0 being prepared, 1 ready, -1 failed
  std::mutex storageLock;
  std::condition_variable storageCond;
  int64_t resumeValidBytes = 0;
  // Receiver: every block is here and the write-behind buffer is draining;
  // the end flag waits for the data to be stored.
  std::atomic<bool> draining{false};
  // Receiver: the data could not be stored; the peer gets reset acks.
  std::atomic<bool> storeFailed{false};
  std::vector<Session*> acceptedList;
  std::vector<Session*> backlogList;
  std::counting_semaphore<1 << 20> acceptSem{0};
  std::counting_semaphore<1 << 20> timerSem{0};  // posted when the receive timer has delivered the end
  Session* parent = nullptr;
  std::recursive_mutex listLock;
  std::atomic<int> endEvent{0};
  std::mutex endLock;
  std::condition_variable endCond;
  UbexNotifyFn notifier = nullptr;
  void* notifierData = nullptr;
  int backlog = 0;
  std::thread tokenThread;
  bool tokenThreadOn = false;
  std::thread ackThread;
  bool ackThreadOn = false;
  std::mutex recvLock;
  std::chrono::steady_clock::time_point startTime;
  int ackSplit = 800;
  PayloadCipher* encCipher = nullptr;  // made on first use
  PayloadCipher* decCipher = nullptr;
  std::vector<uint8_t> ackBufs;        // the packets of one ack cycle
  // Sender counters.
  std::atomic<uint16_t> sessSeq{0};
  std::atomic<uint64_t> dataPacketsSent{0};
  // Receiver: the highest session sequence number seen, unwrapped (-1 before
  // the first data packet). The sender numbers every data packet it sends,
  // repeats included, so this plus one is how many it has sent.
  std::atomic<int64_t> peerSeqHigh{-1};
  uint32_t peerSeqTime = 0;  // the sender's stamp on that packet (under recvLock)
  bool sendOffload = true;  // segmentation offload until the kernel refuses it
  std::atomic<bool> connected{false};  // client: connect has settled size, bitmap and interfaces

  uint32_t Now() const;  // ms since startTime, 32-bit
  uint32_t NowAt(std::chrono::steady_clock::time_point t) const;  // the same for t
};

Session* CreateSession(int passive);
int SessionEndWithEvent(Session* s, int event);
// Runs a child's processing thread body and notes its end for wait.
void RunProcThread(Session* s, int (*body)(Session*));
int GenerateRstAck(Session* s, uint8_t* buf);
void UbexFin(Session* s);

// Handshake body of the session (name, sizes, auth, resume bitmap when due).
int GenerateHandshake(Session* s, uint8_t* out, int cap, int errByte);
// True when a file of that size fits the bitmap's 32-bit block counts.
bool FileSizeFits(int64_t fileSize, int blockSize);
// Longest transfer name: its resume file (".<name>.rbm") must also be a
// valid file name.
constexpr size_t kMaxTransferName = 250;
// True when name (len bytes, no zero among them) can name a storage object
// and its resume file.
bool TransferNameOk(const char* name, size_t len);

// The operations table of back end 0.
int _ubex_close(void* impl);
int V2BindClient(Session* s, const char* addr, uint16_t port);
// The staging block of a receiver's write-behind buffer, in bytes: ioBlocks
// blocks, at least 1 MiB (each full block is a hand-off to the writer, a
// wake-up and a write of its own: at 128 blocks of 1456 bytes these came
// 10,000 times a second at 15 Gbit/s), plus one byte so that a block of
// blockSize is staged rather than written on its own.
int RecvStagingBytes(const Session* s);
// A get that starts over into a longer local file makes the file anew at
// the size the server announced; 0, or UBEX_ERR_STORAGE.
int MakeGetFileAnew(Session* s);

// Listener (listen.cpp).
void ListenRoutine(Session* s);
int UbexProcHandshake(Session* s, const uint8_t* d, int len, const sockaddr_in& from);
// Client (connect.cpp).
int UbexConnect2(Session* s, int method, const char* host, uint16_t port, const char* name,
                 int64_t size, int blockSize);
// Receive path (recv.cpp).
void UbexProcessPacket(Session* s, const PacketHeader& h, const uint8_t* payload, int len,
                       uint32_t now);
// A data packet of a receive batch: its header and where its payload lies.
struct DataPacket {
  PacketHeader h;
  const uint8_t* payload;
  int len;
};
// The packets of a receive batch that arrived at now, in their order, as
// UbexProcessPacket for each in turn, the statistics, the ack ring, the
// bitmap and the staging block each locked once for the batch. At most
// kProcessBatch packets.
inline constexpr int kProcessBatch = 1024;
void UbexProcessPackets(Session* s, const DataPacket* pk, int n, uint32_t now);
void UbexCheckTimers(Session* s);
// Routes one datagram that arrived on a listening socket (the listener's loop);
// arrival is when it was taken off the socket.
void RouteDatagram(Session* s, uint8_t* buf, int len, const sockaddr_in& from,
                   std::chrono::steady_clock::time_point arrival = std::chrono::steady_clock::now());
// What the write-behind buffer tells the rate windows: full (the slow-disk cap
// may apply) and the disk's write speed in bytes per second.
struct DiskBacklog {
  bool full = false;
  int writeSpeed = -1;
  // The storage's own speed and the backlog (IOBufferStorage), for the rate
  // that keeps the backlog short; storeRate 0: nothing stored yet.
  int64_t storeRate = 0;
  int64_t queued = 0;
  int64_t limit = 0;
  int64_t trend = 0;
};
DiskBacklog ReadDiskBacklog(IOBuffer* io);
// The rate in a data packet's header, arriving at now (recvLock held): a rate
// the channel was not sent at before restarts its window, so that the whole
// window runs at the rate it announces, unless the storage asked for it
// between two evaluations of the window. True when the window restarted.
bool NoteDeclaredRate(Channel& c, uint32_t rate, uint32_t now);
// How many numbers the 16-bit packet number seq, stamped sendTime by the
// sender, lies ahead of high, stamped highTime (0: not ahead).
uint32_t SeqAdvance(uint16_t high, uint32_t highTime, uint16_t seq, uint32_t sendTime);
// A packet up to kSeqLateWindow numbers behind the highest one seen arrived
// late: it was counted lost when a later one came first, and arrived after
// all (a duplicate of a packet already read would count too; paths seldom
// duplicate).
constexpr uint32_t kSeqLateWindow = 4096;
bool SeqLate(uint16_t high, uint16_t seq);
// Evaluates every channel's measurement window that has run out at now: the
// receive rate, the estimator's sample and step, and the rate the acks ask
// for. disk null reads the session's I/O buffer.
void EvaluateRateWindows(Session* s, uint32_t now, const DiskBacklog* disk);
// Between two looks at the windows: only the rate that follows the storage
// (the part of EvaluateRateWindows for channels whose window runs on).
void FollowStorageRate(Session* s, uint32_t now, const DiskBacklog* disk);
int UbexRecvFile(Session* s);
int RecvTimer(Session* s);  // 0 once the end is delivered
int SendAckCycleImmediate(Session* s, const sockaddr_in& to, bool endFlag);
// Send path (send.cpp).
int SendFileRoutine(Session* s);
int UbexSendFile(Session* s);
int ProcessUbexAck(Session* s, const uint8_t* d, int len);
void UbexAckRoutine(Session* s);

// Payload cipher of a session (both directions), in place.
void CipherPayload(Session* s, uint8_t* data, int len, bool decipher);

}  // namespace tarni::ubex
