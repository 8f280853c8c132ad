#pragma once
// A small S3 client on libcurl: requests signed with AWS signature version 4
// (curl's CURLOPT_AWS_SIGV4 over a canonical query and x-amz-content-sha256),
// single and multipart uploads, parallel ranged downloads into a positioned
// writer, HEAD, DELETE and ListObjectsV2 across all its pages.
//
//   S3Config c{.region = "us-east-1", .access_key_id = "...", .secret_access_key = "...",
//              .bucket = "b", .endpoint = "http://127.0.0.1:9000", .force_path_style = true};
//   S3Client s3(c);
//   auto st = s3.UploadFile("ws/docs/a.pdf", "/tmp/a.pdf", {});
//   auto n = s3.Download("ws/docs/a.pdf", writer_at, {});
//
// Keys are used exactly as given (a leading slash is part of the key). Errors:
// kNotFound (404, code "NoSuchKey"/"NotFound"/"NoSuchBucket" in the message),
// kPermission (403), kUnavailable (5xx), kStatement (other refusals),
// kConnect/kTimeout/kConnectionLost (transport), kProtocol (an answer that
// does not parse). The secret key is never logged nor put in an error.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/utils/rate_io/rate_io.h"
#include "utils/utils/status/status.h"

namespace tarni::archive::store {

struct S3Config {
  std::string region;
  std::string access_key_id;
  std::string secret_access_key;
  std::string bucket;
  std::string endpoint;  // empty: the service's endpoint for the region
  bool disable_ssl = false;
  bool force_path_style = false;
};

struct S3Object {
  std::string key;
  uint64_t size = 0;
  std::string last_modified;  // as the service wrote it (ISO 8601 in listings, HTTP date in HEAD)
  std::string etag;
};

struct S3ListPage {
  std::vector<S3Object> objects;
  std::vector<std::string> prefixes;  // common prefixes (sub-folders)
  bool truncated = false;
  std::string next_token;
};

inline constexpr uint64_t kS3PartSize = 5242880;  // 5 MiB
inline constexpr int kS3Concurrency = 5;
inline constexpr int kS3MaxParts = 10000;

struct S3TransferOptions {
  uint64_t part_size = kS3PartSize;
  int concurrency = kS3Concurrency;
  int max_parts = kS3MaxParts;
  // Called before each part is sent (1-based part number); a failure fails
  // that part as if the service had refused it. For tests of the abort path.
  std::function<utils::Status(int)> before_part;
};

// What an upload did, for logs and tests.
struct S3UploadReport {
  std::string upload_id;  // empty for a single PUT
  int parts = 0;          // parts sent successfully
  bool aborted = false;   // an abort request was sent
  uint64_t bytes = 0;
};

// The SigV4 request form the client sends, for checking against published
// signing examples: `Sign` returns the Authorization header curl computes
// for the request (sent to a loopback listener the call opens itself).
struct S3SignedRequest {
  std::string method = "GET";
  std::string url;                                   // full URL, query already canonical
  std::vector<std::string> headers;                  // "Name: value" lines, x-amz-date among them
  std::string body;
  std::string region, service = "s3", access_key_id, secret_access_key;
};
utils::Result<std::string> CurlAuthorizationFor(const S3SignedRequest& r);

// "a b/c" -> "a%20b/c": every byte but the unreserved ones (and '/' when
// `keep_slash`) as %XX.
std::string UriEncode(std::string_view s, bool keep_slash);

class S3Client {
 public:
  explicit S3Client(S3Config cfg);
  ~S3Client();
  S3Client(const S3Client&) = delete;
  S3Client& operator=(const S3Client&) = delete;

  const S3Config& config() const { return cfg_; }

  utils::Status PutObject(const std::string& key, std::string_view body);
  // Uploads a local file: one PUT up to one part, else a multipart upload
  // (parts of at least part_size, grown so that at most max_parts are needed,
  // `concurrency` in flight), aborted when any part or the completion fails.
  utils::Status UploadFile(const std::string& key, const std::string& path, const S3TransferOptions& o,
                           S3UploadReport* report = nullptr);
  // Fetches the object in ranges of part_size, `concurrency` at a time, each
  // written at its offset through `w` (which carries the rate limit). Returns
  // the bytes written. The ranges are pinned to the ETag of the first answer.
  utils::Result<uint64_t> Download(const std::string& key, utils::rate_io::WriterAt& w, const S3TransferOptions& o);
  utils::Result<std::string> GetObject(const std::string& key);
  utils::Result<S3Object> Head(const std::string& key);
  utils::Status Delete(const std::string& key);
  // One page of ListObjectsV2 (max_keys 0: the service's default).
  utils::Result<S3ListPage> ListPage(const std::string& prefix, const std::string& delimiter,
                                     const std::string& token, int max_keys);
  // Every page, following continuation tokens.
  utils::Result<S3ListPage> ListAll(const std::string& prefix, const std::string& delimiter, int max_keys = 0);
  utils::Status CreateBucket();

  struct Request;
  struct Response;
  class Conn;

 private:
  utils::Result<Response> Do(Request& req);
  std::string Url(const std::string& key, const std::vector<std::pair<std::string, std::string>>& query) const;
  std::unique_ptr<Conn> TakeConn();
  void GiveConn(std::unique_ptr<Conn> c);
  utils::Status UploadParts(const std::string& key, int fd, uint64_t size, const S3TransferOptions& o,
                            S3UploadReport& rep);

  S3Config cfg_;
  std::string base_;  // scheme://host[:port]
  std::string sigv4_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Conn>> idle_;
};

}  // namespace tarni::archive::store
