/*
 * Reads CPU and memory use, the system's name and the interface addresses from the host. CPU use
 * is a difference, so two snapshots of the counters are taken 200 ms apart and compared; memory
 * needs a single reading. The parsers are separate from the functions that open the files and work
 * on text from elsewhere too. The system's name is the one result kept between calls, under a
 * mutex.
 */
#include "node/service/stat.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "utils/utils/log/log.h"

namespace tarni::node::service {

using utils::Error;

int64_t CpuStat::TotalTime() const {
  int64_t t = 0;
  for (int64_t j : jiffies) t += j;
  return t;
}

utils::Result<CpuStat> ParseCpuLine(std::string_view line) {
  // Whitespace must follow "cpu", so a per-core line such as "cpu0" does not match. Seven counters
  // are required and further ones are ignored.
  static const std::regex re(R"(^cpu[\s]+([\d]+)[\s]+([\d]+)[\s]+([\d]+)[\s]+([\d]+)[\s]+([\d]+)[\s]+([\d]+)[\s]+([\d]+))");
  std::string l(line);
  std::smatch m;
  if (!std::regex_search(l, m, re)) return Error::Invalid("CPU regexp didn't not match");
  CpuStat s;
  for (int i = 0; i < 7; ++i) {
    try {
      // The pattern admits digits only, but a number beyond 64 bits still makes stoll throw.
      s.jiffies[i] = std::stoll(m[i + 1].str());
    } catch (const std::exception& e) {
      return Error::Invalid(std::string("cpu counter: ") + e.what());
    }
  }
  // The steady clock keeps the order of two snapshots right even when the system time is set back
  // between them.
  s.ts_us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count();
  return s;
}

utils::Result<CpuStat> CollectCpuStat(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Error::Make(utils::ErrorKind::kIo, "open " + path);
  std::string line;
  std::getline(in, line);
  return ParseCpuLine(line);
}

int64_t CalcCpuUsage(const CpuStat& a, const CpuStat& b) {
  const CpuStat& early = a.ts_us <= b.ts_us ? a : b;
  const CpuStat& late = a.ts_us <= b.ts_us ? b : a;
  int64_t dt = late.TotalTime() - early.TotalTime();
  if (dt == 0) return 0;
  // The fourth counter is the idle time. With 200 jiffies passed and 150 of them idle, the result
  // is (200 - 150) * 100 / 200 = 25.
  int64_t didle = late.jiffies[3] - early.jiffies[3];
  return ((dt - didle) * 100) / dt;
}

utils::Result<int64_t> GetCpuUsage(const std::string& path) {
  auto a = CollectCpuStat(path);
  if (!a.ok()) return a.error();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto b = CollectCpuStat(path);
  if (!b.ok()) return b.error();
  return CalcCpuUsage(*a, *b);
}

utils::Result<MemInfo> ParseMemInfo(std::istream& in) {
  static const std::regex re(R"(^([\w]+):[\s]+([\d]+)[\s]+kB)");
  uint64_t total = 0, free = 0, buffers = 0, cached = 0;
  int found = 0;
  std::string line;
  // Reading ends at the fourth key found. Keys are compared whole, so "SwapCached" is not taken
  // for "Cached".
  while (found < 4 && std::getline(in, line)) {
    std::smatch m;
    if (!std::regex_search(line, m, re)) continue;
    std::string k = m[1].str();
    uint64_t v = std::stoull(m[2].str());
    if (k == "MemTotal") total = v, ++found;
    else if (k == "MemFree") free = v, ++found;
    else if (k == "Buffers") buffers = v, ++found;
    else if (k == "Cached") cached = v, ++found;
  }
  if (found < 4) return Error::Invalid("meminfo: MemTotal, MemFree, Buffers and Cached not all found");
  // Buffers and page cache count as free, since the kernel can reclaim them; kB become bytes.
  return MemInfo{total * 1024, (free + buffers + cached) * 1024};
}

utils::Result<MemInfo> GetMemInfo(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Error::Make(utils::ErrorKind::kIo, "open " + path);
  return ParseMemInfo(in);
}

int64_t MemUsage(const MemInfo& m) {
  // Avoids a division by zero and an unsigned wrap in total - free.
  if (m.total == 0 || m.free > m.total) return 0;
  return int64_t((m.total - m.free) * 100 / m.total);
}

std::string GetOS() {
  static std::mutex mu;
  static std::string cached;
  std::lock_guard<std::mutex> l(mu);
  // An empty name is not treated as cached, so the next call reads the files again.
  if (!cached.empty()) return cached;
  for (const char* p : {"/etc/redhat-release", "/proc/version"}) {
    std::ifstream in(p);
    if (!in) continue;
    std::string line;
    // The second file is tried only when the first does not open; one that opens without a line
    // ends the search.
    if (!std::getline(in, line)) return "";
    size_t b = line.find_first_not_of("\r\n");
    size_t e = line.find_last_not_of("\r\n");
    cached = b == std::string::npos ? "" : line.substr(b, e - b + 1);
    return cached;
  }
  return cached;
}

std::vector<std::string> GatherInterfaceAddrs() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    TLOGF_ERROR("list network interfaces: %s\n", strerror(errno));
    return out;
  }
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // getifaddrs may list an interface without an address.
    if (!i->ifa_addr || !i->ifa_name) continue;
    unsigned f = i->ifa_flags;
    if (!(f & IFF_UP) || (f & IFF_LOOPBACK) || (f & IFF_POINTOPOINT)) continue;
    if (std::string_view(i->ifa_name).find("docker") != std::string_view::npos) continue;
    char buf[INET6_ADDRSTRLEN] = {0};
    int prefix = 0;
    if (i->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, buf, sizeof buf);
      if (i->ifa_netmask)
        prefix = __builtin_popcount(reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, buf, sizeof buf);
      if (i->ifa_netmask) {
        const auto* m = reinterpret_cast<sockaddr_in6*>(i->ifa_netmask)->sin6_addr.s6_addr;
        for (int k = 0; k < 16; ++k) prefix += __builtin_popcount(m[k]);
      }
    } else {
      continue;
    }
    out.push_back(std::string(buf) + "/" + std::to_string(prefix));
  }
  freeifaddrs(list);
  return out;
}

}  // namespace tarni::node::service
