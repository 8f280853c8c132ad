/*
 * Speaks the S3 REST protocol over libcurl: uploads, ranged downloads, deletion and paged
 * listings, with curl signing the requests. Each operation fills a request, and one central
 * function builds the URL, borrows a pooled curl handle, runs the exchange and turns transport
 * failures and non-2xx answers into errors. Callbacks feed the request body and sort the answer
 * into headers, a bounded memory buffer or a caller's sink. Large transfers are split into parts
 * that run on several threads, each part with its own request and handle, while the handle pool is
 * shared under a mutex.
 */
#include "archive/store/s3_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "archive/store/fsutil.h"
#include "utils/utils/jwt/jwt.h"
#include "utils/utils/log/log.h"

namespace tarni::archive::store {

using utils::Error;
using utils::ErrorKind;
using utils::Result;
using utils::Status;

namespace {

// The global curl setup must be done before handles are used and must not race with itself. The
// constructor and the signing check both go through this flag, so whichever comes first does it.
std::once_flag g_curl_once;
void CurlInit() {
  std::call_once(g_curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Hashed once, because each request without a body sends this same value as its payload hash.
const std::string kEmptySha = utils::jwt::Sha256Hex("");

// Decodes the five named entities and numeric references in a single pass, so "&amp;lt;" becomes
// "&lt;" and is not decoded again. An unknown or unterminated entity keeps its "&" and scanning
// goes on with the next character.
std::string XmlUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    size_t semi = s.find(';', i);
    if (semi == std::string_view::npos) {
      out += s[i];
      continue;
    }
    std::string_view ent = s.substr(i + 1, semi - i - 1);
    std::string rep;
    if (ent == "amp") rep = "&";
    else if (ent == "lt") rep = "<";
    else if (ent == "gt") rep = ">";
    else if (ent == "quot") rep = "\"";
    else if (ent == "apos") rep = "'";
    else if (ent.size() > 1 && ent[0] == '#') {
      // The code point is written out as UTF-8: "&#233;" is 0xE9, which needs two bytes, 0xC0 | 3
      // = 0xC3 and 0x80 | 0x29 = 0xA9.
      unsigned long cp = ent[1] == 'x' ? std::strtoul(std::string(ent.substr(2)).c_str(), nullptr, 16)
                                       : std::strtoul(std::string(ent.substr(1)).c_str(), nullptr, 10);
      if (cp < 0x80) rep += static_cast<char>(cp);
      else if (cp < 0x800) { rep += static_cast<char>(0xC0 | (cp >> 6)); rep += static_cast<char>(0x80 | (cp & 0x3F)); }
      else if (cp < 0x10000) {
        rep += static_cast<char>(0xE0 | (cp >> 12)); rep += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        rep += static_cast<char>(0x80 | (cp & 0x3F));
      } else {
        rep += static_cast<char>(0xF0 | (cp >> 18)); rep += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        rep += static_cast<char>(0x80 | ((cp >> 6) & 0x3F)); rep += static_cast<char>(0x80 | (cp & 0x3F));
      }
    } else {
      out += s[i];
      continue;
    }
    out += rep;
    // Continues behind the semicolon, since the loop adds one.
    i = semi;
  }
  return out;
}

// Needed for ETags in the completion request, which usually contain their own double quotes.
std::string XmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// The inner texts of every <name>...</name> in `xml`, in order (not nested
// in themselves, which holds for the S3 answers read here).
std::vector<std::string_view> XmlAll(std::string_view xml, std::string_view name) {
  // The results are views into xml and still escaped, so the text must outlive them and callers
  // unescape what they keep.
  std::vector<std::string_view> out;
  // The opening pattern has no ">" so that tags with attributes match too.
  std::string open = "<" + std::string(name), close = "</" + std::string(name) + ">";
  size_t at = 0;
  for (;;) {
    size_t b = xml.find(open, at);
    if (b == std::string_view::npos) break;
    size_t gt = xml.find('>', b);
    if (gt == std::string_view::npos) break;
    // In range, because the ">" just found cannot lie before the end of the matched name.
    char after = xml[b + open.size()];
    // A search for "Key" also hits "<KeyCount>"; the character after the name, here "C", tells
    // them apart.
    if (after != '>' && after != ' ' && after != '/') {  // a longer tag name
      at = b + 1;
      continue;
    }
    if (xml[gt - 1] == '/') {  // <name/>
      out.push_back(std::string_view());
      at = gt + 1;
      continue;
    }
    size_t e = xml.find(close, gt + 1);
    // An element without its closing tag ends the search, and what was found so far is returned.
    if (e == std::string_view::npos) break;
    out.push_back(xml.substr(gt + 1, e - gt - 1));
    at = e + close.size();
  }
  return out;
}

// Takes the first match at whatever depth, so callers narrow xml to one element when the name
// occurs in several. A missing element and an empty one both give an empty string.
std::string XmlText(std::string_view xml, std::string_view name) {
  auto all = XmlAll(xml, name);
  return all.empty() ? std::string() : XmlUnescape(all.front());
}

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return std::string(s);
}

// HTTP header names are case-insensitive, and HTTP/2 servers send them in lower case.
bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

// Runs work(i) for every i in [0, n) on up to `threads` threads; after the
// first failure no further item starts, and that failure is the result.
Status ForEachParallel(uint64_t n, int threads, const std::function<Status(uint64_t)>& work) {
  // Threads draw item numbers from this counter, so a slow item does not hold up the others. Items
  // already running when a failure occurs are still finished.
  std::atomic<uint64_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex mu;
  Status first;
  auto run = [&] {
    for (;;) {
      uint64_t i = next.fetch_add(1);
      if (i >= n || failed) return;
      auto s = work(i);
      if (!s.ok()) {
        std::lock_guard<std::mutex> g(mu);
        // Several items may fail at about the same time; the one that gets the lock first is kept.
        if (first.ok()) first = std::move(s);
        failed = true;
        return;
      }
    }
  };
  // With 8 threads allowed and 3 items, 3 threads start; with no items none start and the result
  // is Ok.
  const uint64_t t = std::min<uint64_t>(std::max(1, threads), n);
  std::vector<std::thread> pool;
  for (uint64_t k = 0; k < t; ++k) pool.emplace_back(run);
  // After the joins no thread uses the locals captured by reference, and first can be read without
  // the lock.
  for (auto& th : pool) th.join();
  return first;
}

// Reads exactly len bytes at off.
Status ReadAt(int fd, char* buf, size_t len, uint64_t off, const std::string& what) {
  size_t got = 0;
  while (got < len) {
    // pread takes its own offset and leaves the descriptor's position alone, so upload threads can
    // share one descriptor.
    ssize_t n = ::pread(fd, buf + got, len - got, static_cast<off_t>(off + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrnoError("read", what, errno);
    // End of file before len bytes means the size taken earlier no longer holds. Going on would
    // send a part with the wrong content.
    if (n == 0) return Error::Make(ErrorKind::kIo, what + ": the file shrank while it was read");
    got += static_cast<size_t>(n);
  }
  return Status::Ok();
}

}  // namespace

// Leaves only the unreserved characters of SigV4 as they are and writes the other bytes as
// upper-case hex: "a b/c" becomes "a%20b/c" with keep_slash and "a%20b%2Fc" without.
std::string UriEncode(std::string_view s, bool keep_slash) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3);
  // The bytes are read as unsigned so that c >> 4 stays within 0 to 15 for values above 127.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~' || (keep_slash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// One request as Do sends it. The body is only a view, so the caller keeps its bytes alive until
// Do returns.
struct S3Client::Request {
  std::string method = "GET";
  std::string key;  // empty: the bucket itself
  std::vector<std::pair<std::string, std::string>> query;
  std::vector<std::string> headers;
  std::string_view body;
  // Chooses the hash source: the body's own hash when set, the precomputed empty hash otherwise.
  // The HTTP method is decided separately.
  bool has_body = false;
  // A sink for the answer body of a 2xx answer; empty: kept in Response::body.
  std::function<bool(const char*, size_t)> sink;
  std::string what;  // for error texts: "GET key"
};

// Collects the answer while it arrives. Header gives the first value whose name matches regardless
// of case, or an empty string, so callers cannot tell a missing header from an empty one.
struct S3Client::Response {
  long status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string Header(std::string_view name) const {
    for (const auto& h : headers) {
      if (IEquals(h.first, name)) return h.second;
    }
    return {};
  }
};

// Owns one curl easy handle, which keeps its open connection between requests; reusing it saves
// new TCP and TLS handshakes. The handle is null when curl could not create it, which Do checks.
class S3Client::Conn {
 public:
  Conn() : h_(curl_easy_init()) {}
  ~Conn() {
    if (h_) curl_easy_cleanup(h_);
  }
  CURL* h() { return h_; }

 private:
  CURL* h_;
};

namespace {

// State shared between Do and the curl callbacks for one transfer. It lives on Do's stack, and
// sink_failed records that the sink, not the network, stopped the transfer.
struct Exchange {
  S3Client::Request* req;
  S3Client::Response* rsp;
  size_t sent = 0;
  bool sink_failed = false;
};

// Copies the next piece of the body, at most what curl has room for. Once everything is sent it
// returns 0, which curl reads as the end of the data.
size_t ReadBody(char* buf, size_t size, size_t n, void* ud) {
  auto* x = static_cast<Exchange*>(ud);
  size_t left = x->req->body.size() - x->sent;
  size_t k = std::min(left, size * n);
  std::memcpy(buf, x->req->body.data() + x->sent, k);
  x->sent += k;
  return k;
}

// Returning fewer bytes than were delivered makes curl abort the transfer. The status is already
// known here because headers arrive before the body.
size_t WriteBody(char* p, size_t size, size_t n, void* ud) {
  auto* x = static_cast<Exchange*>(ud);
  size_t k = size * n;
  long code = 0;
  (void)code;
  // Only a successful answer reaches the sink; an error document is kept in memory, so it never
  // lands in a downloaded file and ServiceError can read it.
  if (x->req->sink && x->rsp->status >= 200 && x->rsp->status < 300) {
    if (!x->req->sink(p, k)) {
      x->sink_failed = true;
      return 0;
    }
    return k;
  }
  // 8u << 20 is 8 MiB. Going past it ends the transfer as a write error.
  if (x->rsp->body.size() + k > (8u << 20)) return 0;  // an error or listing answer is small
  x->rsp->body.append(p, k);
  return k;
}

// curl calls this once for each header line, the status line included.
size_t WriteHeader(char* p, size_t size, size_t n, void* ud) {
  auto* x = static_cast<Exchange*>(ud);
  std::string_view line(p, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new answer (after 100 Continue or a redirect): start over.
    x->rsp->headers.clear();
    auto sp = line.find(' ');
    // In "HTTP/1.1 200 OK" the space is at 8, so the three characters from 9 on give 200.
    x->rsp->status = sp == std::string_view::npos ? 0 : std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
    return size * n;
  }
  auto colon = line.find(':');
  // The blank line that ends the headers has no colon and is passed over.
  if (colon != std::string_view::npos) {
    x->rsp->headers.emplace_back(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
  }
  return size * n;
}

// Prefers curl's detailed message over the generic text for the code. Codes not listed count as a
// lost connection, and the curl code itself is stored in the error.
Error TransportError(CURLcode rc, const std::string& what, const char* detail) {
  std::string m = "S3 " + what + ": " + (detail && *detail ? detail : curl_easy_strerror(rc));
  ErrorKind k = ErrorKind::kConnectionLost;
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
      k = ErrorKind::kConnect;
      break;
    case CURLE_OPERATION_TIMEDOUT:
      k = ErrorKind::kTimeout;
      break;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      k = ErrorKind::kInvalidArgument;
      break;
    default:
      break;
  }
  return Error::Make(k, std::move(m), static_cast<int>(rc));
}

// Takes code and message from the XML body when there is one. A HEAD answer has none, so a 404
// then reads "S3 HEAD k: NotFound status 404". The HTTP status becomes the error's code, which
// S3Adapter::DeleteObject compares with 404.
Error ServiceError(const S3Client::Response& rsp, const std::string& what) {
  std::string code = XmlText(rsp.body, "Code");
  if (code.empty()) code = rsp.status == 404 ? "NotFound" : "HTTP " + std::to_string(rsp.status);
  std::string msg = XmlText(rsp.body, "Message");
  std::string m = "S3 " + what + ": " + code + (msg.empty() ? "" : " (" + msg + ")") + " status " +
                  std::to_string(rsp.status);
  ErrorKind k = ErrorKind::kStatement;
  if (rsp.status == 404) k = ErrorKind::kNotFound;
  else if (rsp.status == 403) k = ErrorKind::kPermission;
  else if (rsp.status >= 500) k = ErrorKind::kUnavailable;
  return Error::Make(k, std::move(m), static_cast<int>(rsp.status));
}

}  // namespace

// Works out the fixed start of every URL once. A scheme written in the endpoint overrides
// disable_ssl; without an endpoint the regional Amazon host is used.
S3Client::S3Client(S3Config cfg) : cfg_(std::move(cfg)) {
  CurlInit();
  std::string scheme = cfg_.disable_ssl ? "http://" : "https://";
  std::string host = cfg_.endpoint;
  if (host.empty()) host = "s3." + cfg_.region + ".amazonaws.com";
  auto sep = host.find("://");
  if (sep != std::string::npos) {
    scheme = host.substr(0, sep + 3);
    host = host.substr(sep + 3);
  }
  while (!host.empty() && host.back() == '/') host.pop_back();
  // Without path style the bucket becomes the first label of the host name; with it, Url puts the
  // bucket into the path.
  if (!cfg_.force_path_style) host = cfg_.bucket + "." + host;
  base_ = scheme + host;
  // curl's format for this option is provider, provider, region, service; region and service enter
  // the signature.
  sigv4_ = "aws:amz:" + cfg_.region + ":s3";
}

// Defined here because destroying the idle handles needs the complete Conn type, which only this
// file has.
S3Client::~S3Client() = default;

std::string S3Client::Url(const std::string& key, const std::vector<std::pair<std::string, std::string>>& query) const {
  std::string u = base_;
  if (cfg_.force_path_style) u += "/" + UriEncode(cfg_.bucket, false);
  if (!key.empty()) {
    // A slash that starts the key or follows another one would make an
    // empty path element, which servers and proxies may fold away: it goes
    // encoded, and names the same key.
    std::string enc = UriEncode(key, true), path;
    for (size_t i = 0; i < enc.size(); ++i) {
      // The key "/a//b" becomes "%2Fa/%2Fb": the slash at 0 and the one after another slash are
      // encoded, the one after "a" stays.
      if (enc[i] == '/' && (i == 0 || enc[i - 1] == '/')) path += "%2F";
      else path += enc[i];
    }
    u += "/" + path;
  }
  else if (!cfg_.force_path_style) u += "/";
  // SigV4 signs the query as sent: keys sorted, every key with "=", values
  // fully encoded.
  auto q = query;
  // Sorts a copy, so callers may list the parameters in any order.
  std::sort(q.begin(), q.end());
  for (size_t i = 0; i < q.size(); ++i) {
    u += i ? '&' : '?';
    u += UriEncode(q[i].first, false) + "=" + UriEncode(q[i].second, false);
  }
  return u;
}

// Takes the handle returned last, whose connection is the most likely to be still open. A new one
// is created outside the lock, so other threads do not wait for it.
std::unique_ptr<S3Client::Conn> S3Client::TakeConn() {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      return c;
    }
  }
  return std::make_unique<Conn>();
}

void S3Client::GiveConn(std::unique_ptr<Conn> c) {
  std::lock_guard<std::mutex> g(mu_);
  // At most 16 idle handles are kept; one beyond that is destroyed together with its connection.
  if (idle_.size() < 16) idle_.push_back(std::move(c));
}

// Runs one request from start to end and blocks until it is done. Several threads may call it at
// once, since each call has its own handle and exchange state. An Ok result means a 2xx status.
Result<S3Client::Response> S3Client::Do(Request& req) {
  auto conn = TakeConn();
  CURL* h = conn->h();
  if (!h) return Error::Internal("curl_easy_init failed");
  // Clears the options of the previous request, such as NOBODY after a HEAD, and the pointers into
  // its finished stack frame. Open connections survive the reset.
  curl_easy_reset(h);
  Response rsp;
  Exchange x{&req, &rsp};
  std::string url = Url(req.key, req.query);
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps curl from using signals for timeouts, which would not work with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
  // There is no limit on the total time, since a large part may take long. A transfer is given up
  // only after 120 seconds below 1 byte per second.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 120L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 512L * 1024);
  curl_easy_setopt(h, CURLOPT_AWS_SIGV4, sigv4_.c_str());
  // With AWS_SIGV4 set, curl takes the user name and password as the access key id and secret key
  // for the signature.
  curl_easy_setopt(h, CURLOPT_USERNAME, cfg_.access_key_id.c_str());
  curl_easy_setopt(h, CURLOPT_PASSWORD, cfg_.secret_access_key.c_str());
  curl_slist* hl = nullptr;
  // S3 expects this header, and the hash in it has to match the body that is sent.
  std::string sha = "x-amz-content-sha256: " + (req.has_body ? utils::jwt::Sha256Hex(req.body) : kEmptySha);
  hl = curl_slist_append(hl, sha.c_str());
  for (const auto& line : req.headers) hl = curl_slist_append(hl, line.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hl);
  if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (req.method == "PUT") {
    // UPLOAD makes curl send a PUT and fetch the body through ReadBody. The size set below lets it
    // announce a Content-Length instead of sending chunks.
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, ReadBody);
    curl_easy_setopt(h, CURLOPT_READDATA, &x);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  } else if (req.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // curl does not copy this buffer; it reads the caller's bytes during the transfer.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  } else if (req.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, WriteHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
  CURLcode rc = curl_easy_perform(h);
  // curl only refers to the header list, so it must not be freed before the transfer ends.
  curl_slist_free_all(hl);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK) {
    if (x.sink_failed) return Error::Make(ErrorKind::kIo, "S3 " + req.what + ": writing the answer failed");
    return TransportError(rc, req.what, errbuf);  // the handle is dropped with its connection
  }
  rsp.status = status;
  // Handed back before the status is judged, because an error status still leaves a usable
  // connection.
  GiveConn(std::move(conn));
  if (status < 200 || status > 299) return ServiceError(rsp, req.what);
  return rsp;
}

Status S3Client::CreateBucket() {
  Request r;
  r.method = "PUT";
  r.has_body = true;
  r.what = "create bucket " + cfg_.bucket;
  // The key stays empty, so the request addresses the bucket itself.
  auto rsp = Do(r);
  if (!rsp.ok()) return rsp.error();
  return Status::Ok();
}

// Sends the whole object in one request; body has to stay valid until the call returns.
Status S3Client::PutObject(const std::string& key, std::string_view body) {
  Request r;
  r.method = "PUT";
  r.key = key;
  r.body = body;
  r.has_body = true;
  r.what = "PUT " + key;
  auto rsp = Do(r);
  if (!rsp.ok()) return rsp.error();
  return Status::Ok();
}

// Sends a file of up to one part in a single PUT, read fully into memory, and leaves larger ones
// to UploadParts.
Status S3Client::UploadFile(const std::string& key, const std::string& path, const S3TransferOptions& o,
                            S3UploadReport* report) {
  S3UploadReport local;
  S3UploadReport& rep = report ? *report : local;
  // Cleared on each call, so after a retry the report describes the last try alone.
  rep = S3UploadReport{};
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoError("open", path, errno);
  // Closes the descriptor on every way out. UploadParts has joined its threads by then, so none
  // still reads from it.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }  // read-only
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return ErrnoError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Error::Invalid(path + " is not a regular file");
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  const uint64_t part = std::max<uint64_t>(o.part_size, 1);
  // A file of exactly one part also goes this way, and so does an empty one.
  if (size <= part) {
    std::string body(size, '\0');
    auto rd = ReadAt(fd, body.data(), size, 0, path);
    if (!rd.ok()) return rd;
    // Called after the data is read and before it is sent; an error from it stops the upload and
    // is returned as it is.
    if (o.before_part) {
      auto s = o.before_part(1);
      if (!s.ok()) return s;
    }
    auto s = PutObject(key, body);
    if (s.ok()) {
      rep.parts = 1;
      rep.bytes = size;
    }
    return s;
  }
  return UploadParts(key, fd, size, o, rep);
}

// Runs the three steps of a multipart upload: initiate for an id, send the parts in parallel,
// complete with the list of ETags. After a failure in the last two steps the upload is aborted.
Status S3Client::UploadParts(const std::string& key, int fd, uint64_t size, const S3TransferOptions& o,
                             S3UploadReport& rep) {
  const int max_parts = std::max(1, o.max_parts);
  uint64_t part = std::max<uint64_t>(o.part_size, 1);
  // Enlarges the parts when there would be too many. Size 100, part 10 and max_parts 4 would need
  // 10 parts; 100 / 4 + 1 = 26 gives 4 parts of 26, 26, 26 and 22 bytes.
  if ((size + part - 1) / part > static_cast<uint64_t>(max_parts)) part = size / max_parts + 1;
  const int nparts = static_cast<int>((size + part - 1) / part);

  Request init;
  init.method = "POST";
  init.key = key;
  init.query = {{"uploads", ""}};
  init.has_body = true;
  init.what = "initiate upload " + key;
  auto ir = Do(init);
  if (!ir.ok()) return ir.error();
  rep.upload_id = XmlText(ir->body, "UploadId");
  if (rep.upload_id.empty()) return Error::Make(ErrorKind::kProtocol, "S3 " + init.what + ": no UploadId in the answer");

  // Sized beforehand so that each thread writes only its own slot and needs no lock.
  std::vector<std::string> etags(nparts);
  std::atomic<int> done_parts{0};
  Status first_err = ForEachParallel(nparts, o.concurrency, [&](uint64_t i) -> Status {
    const uint64_t off = i * part;
    // The last part is shorter unless the size is a multiple of part.
    const size_t len = static_cast<size_t>(std::min<uint64_t>(part, size - off));
    std::string buf(len, '\0');
    auto rd = ReadAt(fd, buf.data(), len, off, key);
    if (!rd.ok()) return rd;
    if (o.before_part) {
      auto s = o.before_part(static_cast<int>(i + 1));
      if (!s.ok()) return s;
    }
    Request r;
    r.method = "PUT";
    r.key = key;
    // S3 counts parts from 1, the loop from 0.
    r.query = {{"partNumber", std::to_string(i + 1)}, {"uploadId", rep.upload_id}};
    r.body = buf;
    r.has_body = true;
    r.what = "upload part " + std::to_string(i + 1) + " of " + key;
    auto pr = Do(r);
    if (!pr.ok()) return pr.error();
    etags[i] = pr->Header("ETag");
    // The completion request must name the ETag of each part, so a part without one cannot be
    // used.
    if (etags[i].empty()) return Error::Make(ErrorKind::kProtocol, "S3 " + r.what + ": no ETag in the answer");
    done_parts++;
    return Status::Ok();
  });
  // Set before the outcome is judged, so a failed upload also reports how many parts got through.
  rep.parts = done_parts;

  Status result = first_err;
  if (result.ok()) {
    std::string xml = "<CompleteMultipartUpload>";
    // S3 requires the parts in ascending number order; going by index gives that, whatever order
    // they finished in.
    for (int i = 0; i < nparts; ++i) {
      xml += "<Part><PartNumber>" + std::to_string(i + 1) + "</PartNumber><ETag>" + XmlEscape(etags[i]) + "</ETag></Part>";
    }
    xml += "</CompleteMultipartUpload>";
    Request c;
    c.method = "POST";
    c.key = key;
    c.query = {{"uploadId", rep.upload_id}};
    c.body = xml;
    c.has_body = true;
    c.headers = {"Content-Type: application/xml"};
    c.what = "complete upload " + key;
    auto cr = Do(c);
    // The service may answer 200 and still report an error in the body.
    if (!cr.ok()) result = cr.error();
    else if (cr->body.find("<Error>") != std::string::npos) result = ServiceError(*cr, c.what);
  }
  // Until an upload is completed or aborted, the service keeps the parts already sent. A failed
  // abort is only logged, so the caller gets the error that caused it.
  if (!result.ok()) {
    Request a;
    a.method = "DELETE";
    a.key = key;
    a.query = {{"uploadId", rep.upload_id}};
    a.what = "abort upload " + key;
    rep.aborted = true;
    auto ar = Do(a);
    if (!ar.ok()) TLOGF_ERROR("[S3Upload] abort of upload %s for %s failed: %s", rep.upload_id.c_str(), key.c_str(),
                              ar.error().ToString().c_str());
    return result;
  }
  rep.bytes = size;
  return Status::Ok();
}

// A missing Content-Length gives size 0. The time is in the HTTP date form here, while ListPage
// returns the form used in the XML.
Result<S3Object> S3Client::Head(const std::string& key) {
  Request r;
  r.method = "HEAD";
  r.key = key;
  r.what = "HEAD " + key;
  auto rsp = Do(r);
  if (!rsp.ok()) return rsp.error();
  S3Object o;
  o.key = key;
  o.size = std::strtoull(rsp->Header("Content-Length").c_str(), nullptr, 10);
  o.last_modified = rsp->Header("Last-Modified");
  o.etag = rsp->Header("ETag");
  return o;
}

Result<std::string> S3Client::GetObject(const std::string& key) {
  Request r;
  r.key = key;
  r.what = "GET " + key;
  std::string out;
  // A sink is used so that the 8 MiB limit on answers kept in memory does not apply.
  r.sink = [&](const char* p, size_t n) {
    out.append(p, n);
    return true;
  };
  auto rsp = Do(r);
  if (!rsp.ok()) return rsp.error();
  return out;
}

// Asks for size and ETag first, then fetches the ranges in parallel and writes each at its own
// offset. The result is the number of bytes written.
Result<uint64_t> S3Client::Download(const std::string& key, utils::rate_io::WriterAt& w, const S3TransferOptions& o) {
  auto head = Head(key);
  if (!head.ok()) return head.error();
  const uint64_t size = head->size;
  // An empty object has no byte that a range could name.
  if (size == 0) return uint64_t(0);
  const uint64_t part = std::max<uint64_t>(o.part_size, 1);
  const uint64_t nparts = (size + part - 1) / part;
  std::atomic<uint64_t> written{0};
  auto st = ForEachParallel(nparts, o.concurrency, [&](uint64_t i) -> Status {
    // Size 25 with part 10 gives the ranges 0-9, 10-19 and 20-24; the header counts its end
    // inclusively, hence end - 1.
    const uint64_t begin = i * part, end = std::min(size, begin + part);  // [begin, end)
    Request r;
    r.key = key;
    r.what = "GET " + key + " bytes " + std::to_string(begin) + "-" + std::to_string(end - 1);
    r.headers = {"Range: bytes=" + std::to_string(begin) + "-" + std::to_string(end - 1)};
    // If the object is replaced during the download, the service refuses the remaining ranges, so
    // the file cannot mix two versions.
    if (!head->etag.empty()) r.headers.push_back("If-Match: " + head->etag);
    uint64_t at = begin;
    Status wst;
    r.sink = [&](const char* p, size_t n) {
      // Extra bytes would overwrite the start of the next range, which another thread may be
      // writing.
      if (at + n > end) {
        wst = Error::Make(ErrorKind::kProtocol, "S3 " + r.what + ": the answer is longer than the range");
        return false;
      }
      auto wr = w.WriteAt(std::string_view(p, n), static_cast<int64_t>(at));
      at += wr.count;
      if (!wr.ok()) {
        wst = wr.status;
        return false;
      }
      return true;
    };
    auto rsp = Do(r);
    // When the sink stopped the transfer, wst holds the real cause; Do only knows that writing
    // failed.
    if (!rsp.ok()) return wst.ok() ? rsp.error() : wst.error();
    // 206 confirms the range. A plain 200 carries the whole object and is right only when the
    // range covers all of it.
    if (rsp->status != 206 && !(rsp->status == 200 && begin == 0 && end == size)) {
      return Error::Make(ErrorKind::kProtocol, "S3 " + r.what + ": the service ignored the range");
    }
    // A range that stopped short would leave a gap in the file.
    if (at != end) return Error::Make(ErrorKind::kConnectionLost, "S3 " + r.what + ": the answer ended early");
    written += end - begin;
    return Status::Ok();
  });
  if (!st.ok()) return st.error();
  return written.load();
}

// S3 also answers a delete of a missing key with success, so Ok does not show that the object
// existed.
Status S3Client::Delete(const std::string& key) {
  Request r;
  r.method = "DELETE";
  r.key = key;
  r.what = "DELETE " + key;
  auto rsp = Do(r);
  if (!rsp.ok()) return rsp.error();
  return Status::Ok();
}

Result<S3ListPage> S3Client::ListPage(const std::string& prefix, const std::string& delimiter,
                                      const std::string& token, int max_keys) {
  Request r;
  r.query = {{"list-type", "2"}};
  // Empty parameters are left out; a max_keys of 0 or less leaves the page size to the service.
  if (!prefix.empty()) r.query.emplace_back("prefix", prefix);
  if (!delimiter.empty()) r.query.emplace_back("delimiter", delimiter);
  if (!token.empty()) r.query.emplace_back("continuation-token", token);
  if (max_keys > 0) r.query.emplace_back("max-keys", std::to_string(max_keys));
  r.what = "list " + cfg_.bucket + " prefix " + prefix;
  auto rsp = Do(r);
  if (!rsp.ok()) return rsp.error();
  // Some other page with status 200 would otherwise pass for an empty folder.
  if (rsp->body.find("<ListBucketResult") == std::string::npos) {
    return Error::Make(ErrorKind::kProtocol, "S3 " + r.what + ": the answer is not a listing");
  }
  S3ListPage page;
  for (auto c : XmlAll(rsp->body, "Contents")) {
    S3Object o;
    o.key = XmlText(c, "Key");
    o.size = std::strtoull(XmlText(c, "Size").c_str(), nullptr, 10);
    o.last_modified = XmlText(c, "LastModified");
    o.etag = XmlText(c, "ETag");
    page.objects.push_back(std::move(o));
  }
  for (auto c : XmlAll(rsp->body, "CommonPrefixes")) {
    // The listing also repeats the requested prefix in a <Prefix> of its own, so only those inside
    // CommonPrefixes are read.
    for (auto p : XmlAll(c, "Prefix")) page.prefixes.push_back(XmlUnescape(p));
  }
  page.truncated = XmlText(rsp->body, "IsTruncated") == "true";
  page.next_token = XmlText(rsp->body, "NextContinuationToken");
  return page;
}

// Follows the continuation tokens and joins the pages in order. Here max_keys is the size of one
// page, not a limit on the result, and an error on a later page drops what was collected.
Result<S3ListPage> S3Client::ListAll(const std::string& prefix, const std::string& delimiter, int max_keys) {
  S3ListPage all;
  std::string token;
  for (;;) {
    auto page = ListPage(prefix, delimiter, token, max_keys);
    if (!page.ok()) return page.error();
    for (auto& o : page->objects) all.objects.push_back(std::move(o));
    for (auto& p : page->prefixes) all.prefixes.push_back(std::move(p));
    if (!page->truncated) break;
    // Without a new token the loop would ask for the same page forever.
    if (page->next_token.empty() || page->next_token == token) {
      return Error::Make(ErrorKind::kProtocol, "S3 list " + cfg_.bucket + ": a truncated page without a new continuation token");
    }
    token = page->next_token;
  }
  return all;
}

// ---- signing check: what curl sends for a request ----

Result<std::string> CurlAuthorizationFor(const S3SignedRequest& r) {
  // Starts a listener on the loopback interface that takes one connection and records the request
  // head, then reads the header from that record.
  CurlInit();
  int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (ls < 0) return ErrnoError("socket", "127.0.0.1", errno);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in the address is 0, so the kernel picks a free one; getsockname reads it back.
  socklen_t al = sizeof(a);
  if (::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(ls, 1) != 0 ||
      ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &al) != 0) {
    int e = errno;
    ::close(ls);
    return ErrnoError("listen", "127.0.0.1", e);
  }
  const int port = ntohs(a.sin_port);
  std::string seen;
  std::thread server([&] {
    int c = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    char buf[8192];
    // The head may arrive in several pieces; the blank line marks its end.
    while (seen.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof(buf), 0);
      if (n <= 0) break;
      seen.append(buf, n);
    }
    const char ok[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    if (::send(c, ok, sizeof(ok) - 1, MSG_NOSIGNAL) < 0) { /* the client's result shows it */ }
    ::close(c);
  });
  CURL* h = curl_easy_init();
  std::string host = r.url.substr(r.url.find("://") + 3);
  host = host.substr(0, host.find_first_of("/?"));
  std::string scheme_port = r.url.rfind("https", 0) == 0 ? "443" : "80";
  std::string connect_to = host + ":" + scheme_port + ":127.0.0.1:" + std::to_string(port);
  curl_slist* ct = curl_slist_append(nullptr, connect_to.c_str());
  curl_slist* hl = nullptr;
  for (const auto& l : r.headers) hl = curl_slist_append(hl, l.c_str());
  std::string sigv4 = "aws:amz:" + r.region + ":" + r.service;
  std::string url = r.url;
  if (url.rfind("https", 0) == 0) url = "http" + url.substr(5);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CONNECT_TO, ct);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hl);
  curl_easy_setopt(h, CURLOPT_AWS_SIGV4, sigv4.c_str());
  curl_easy_setopt(h, CURLOPT_USERNAME, r.access_key_id.c_str());
  curl_easy_setopt(h, CURLOPT_PASSWORD, r.secret_access_key.c_str());
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 10L);
  if (r.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, r.body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
  } else if (r.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }
  CURLcode rc = curl_easy_perform(h);
  curl_easy_cleanup(h);
  curl_slist_free_all(hl);
  curl_slist_free_all(ct);
  // If curl never connected, the thread still waits in accept4. Shutting the listener down wakes
  // it, so that join returns.
  if (rc != CURLE_OK) ::shutdown(ls, SHUT_RDWR);
  // Only after the join may seen be read and the listener closed.
  server.join();
  ::close(ls);
  if (rc != CURLE_OK) return TransportError(rc, "signing check", nullptr);
  auto at = seen.find("\r\nAuthorization: ");
  if (at == std::string::npos) return Error::Make(ErrorKind::kProtocol, "no Authorization header was sent");
  // 17 is the length of the search text: 2 for the line break, 13 for the name, 2 for the colon
  // and space. What follows up to the next line break is the value.
  at += 17;
  return seen.substr(at, seen.find("\r\n", at) - at);
}

}  // namespace tarni::archive::store
