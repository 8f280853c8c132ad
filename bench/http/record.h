/*
 * Defines one fixed record whose default member values are the payload, so a default-constructed
 * object needs no setup and encodes to the same content each time.
 */
#pragma once
// The small JSON record both servers of the benchmark answer.
#include <cstdint>
#include <string>

#include "utils/utils/json/json.h"

namespace tarni::bench {

struct TaskRsp {
  std::string task_id = "5f3e1c2a9b7d4e6f8a0b1c2d-1";
  uint64_t max_bitrate = 104857600;
  std::string host = "203.0.113.10";
  int64_t port = 41000;
  std::string token = "8c1d2f3e4a5b6c7d8e9f0a1b2c3d4e5f6a7b8c9d";
  std::string storage_url = "file:///data/storage1/ws1/pkg1";
  int64_t ubex_backend = 0;
  // Pairs each member with the key it has in the JSON.
  TARNI_JSON(s, f) {
    f("task_id", s.task_id);
    f("max_bitrate", s.max_bitrate);
    f("host", s.host);
    f("port", s.port);
    f("token", s.token);
    f("storage_url", s.storage_url);
    f("ubex_backend", s.ubex_backend);
  }
};

}  // namespace tarni::bench
