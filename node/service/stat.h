#pragma once
// Host figures of the node information: CPU and memory use from /proc, the
// operating system's name, the addresses of the network interfaces.
#include <cstdint>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "utils/utils/status/status.h"

namespace tarni::node::service {

struct CpuStat {
  int64_t jiffies[9] = {0};  // user nice system idle iowait irq softirq, then two zeros
  int64_t ts_us = 0;         // sample time
  int64_t TotalTime() const;
};

// The first line of /proc/stat; "CPU regexp didn't not match" when it is
// not "cpu" and seven numbers.
utils::Result<CpuStat> ParseCpuLine(std::string_view line);
utils::Result<CpuStat> CollectCpuStat(const std::string& path = "/proc/stat");
// Percent busy between two samples (in either order); 0 when no time passed.
int64_t CalcCpuUsage(const CpuStat& a, const CpuStat& b);
// Two samples 200 ms apart.
utils::Result<int64_t> GetCpuUsage(const std::string& path = "/proc/stat");

struct MemInfo {
  uint64_t total = 0, free = 0;  // bytes; free counts buffers and cache
};
utils::Result<MemInfo> ParseMemInfo(std::istream& in);
utils::Result<MemInfo> GetMemInfo(const std::string& path = "/proc/meminfo");
// Percent of memory in use; 0 when the total is unknown.
int64_t MemUsage(const MemInfo& m);

// The first line of /etc/redhat-release, else of /proc/version; cached.
std::string GetOS();

// "addr/prefix" of every interface that is up, not loopback, not
// point-to-point and whose name holds no "docker".
std::vector<std::string> GatherInterfaceAddrs();

}  // namespace tarni::node::service
