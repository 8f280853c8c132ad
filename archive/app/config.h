#pragma once
// The configuration of the archive producer and consumer: "config.ini" of
// the program's folder. Section and key names match without regard to case;
// every key can be overridden by the environment variable SECTION.KEY in
// upper case (RABBITMQ.HOST). A key that is absent leaves its field zero.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "archive/app/status.h"

namespace tarni::archive {

struct Config {
  struct App {
    int64_t port = 0;
    std::string host;  // the producer's listen address; empty: every interface
  } app;
  struct Consumer {
    int64_t worker_number = 0;
    int64_t recover_interval_sec = 0;
    double max_writing_bytes_per_sec = 0;
    // The pauses before a failed job is queued again: the first after its
    // first failure, the second after its second, the last one for any
    // later failure. Durations with their unit, separated by commas.
    std::vector<std::chrono::nanoseconds> requeue_delays{std::chrono::seconds(5), std::chrono::seconds(30)};
    // The node folders (storage mounts, the node's archive tmp_path) that
    // job records may name, separated by ",".
    std::string node_roots;
  } consumer;
  struct DB {
    std::string db_path;
  } db;
  struct RabbitMQ {
    std::string host, username, password;  // password: never logged
    int64_t port = 0;
    bool is_mock = false;
    std::chrono::nanoseconds reconnect_interval{0};
  } rabbitmq;
  struct ArchiveS3 {
    bool enabled = false;
    std::string region, access_key_id, secret_access_key, bucket, endpoint;  // secret: never logged
    bool disable_ssl = false;
  } archive_s3;
  struct Zone {
    std::string zone_url;
  } zone;
  struct Archive {
    std::string archive_path, archive_removal_mode;
  } archive;
  // [rpc] service_key: the installation key of the service-to-service routes.
  struct Rpc {
    std::string service_key;  // never logged
    // The key the producer takes jobs with from the nodes (header
    // x-tarni-enqueue-key); never the service key, which nodes do not hold.
    std::string enqueue_key;  // never logged
  } rpc;
  // [http] of the producer's routes: request lines, the body budget and the
  // per-client connection cap (0 and -1: the HTTP frame's defaults).
  struct Http {
    bool debug = false;
    int64_t max_body_in_flight_mb = 0;
    int64_t max_client_connections = -1;
  } http;
};

inline constexpr const char* kConsumerDir = "/opt/norvane/tarni3/archive_consumer/";
inline constexpr const char* kProducerDir = "/opt/norvane/tarni3/archive_producer/";

// Reads "<dir>/config.ini" (dir under TARNI_ROOT when set). A missing or
// unreadable file is a kNotFound / kIo error; a value that cannot be
// converted is kInvalidArgument naming section and key.
Result<Config> LoadConfig(const std::string& dir);
// The same from text (tests); `env` lookups use getenv.
Result<Config> ParseConfig(const std::string& text, const std::string& name);

// Bounds of the times a program waits by: an out-of-range value would make
// a loop spin or a wait overflow, so it is refused at start (the error
// names the key and its range).
inline constexpr int64_t kMaxRecoverIntervalSec = 86400;
inline constexpr std::chrono::hours kMaxReconnectInterval{1};
inline constexpr std::chrono::hours kMaxRequeueDelay{1};
// [rabbitmq] ReconnectInterval: absent (0, the default) or 1 ms to 1 h.
Status CheckQueueIntervals(const Config& c);
// The consumer's own: recover_interval_sec 1 to 86400, each requeue delay
// 0 to 1 h (and the queue's).
Status CheckConsumerIntervals(const Config& c);

}  // namespace tarni::archive
