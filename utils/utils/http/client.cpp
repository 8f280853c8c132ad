// HTTP calls over libcurl.
//
// Connection reuse: libcurl keeps the connections of an easy handle in that
// handle, and sharing its connection cache between threads is unreliable. So
// the process keeps a pool of idle easy handles: a call borrows one (a handle
// that last talked to the same origin first, so its kept connection is
// reused) and gives it back afterwards. At most kMaxIdle handles stay idle,
// each keeping at most one connection, so at most kMaxIdle connections are
// idle in the whole process.
//
// Time-outs: libcurl's connect time-out covers the TCP connect and the TLS
// handshake together, and libcurl reports no moment between the two. The
// handshake gets its own limit here: the sockets of a call are opened by our
// callback, the progress callback notes when one of them is connected, and it
// ends a call whose handshake has not finished within the handshake time-out
// from then.
#include "utils/utils/http/client.h"

#include <curl/curl.h>

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <mutex>

#include "utils/utils/http/server.h"

namespace tarni::utils::http {

namespace {

constexpr size_t kMaxIdle = 100;
constexpr long kConnectTimeoutMs = 30'000;  // TCP connect (and, inside libcurl, the handshake)
constexpr long kKeepAliveSec = 30;
constexpr long kIdleConnSec = 90;
constexpr long kExpectContinueMs = 1'000;
constexpr long kHappyEyeballsMs = 300;

struct Global {
  std::mutex share_mu[CURL_LOCK_DATA_LAST];
  CURLSH* share = nullptr;
  std::mutex pool_mu;
  std::vector<std::pair<std::string, CURL*>> idle;  // origin, handle; most recent last

  Global() {
    curl_global_init(CURL_GLOBAL_ALL);
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  // Never destroyed: calls may still run in detached threads at exit.
  static void Lock(CURL*, curl_lock_data d, curl_lock_access, void* u) {
    static_cast<Global*>(u)->share_mu[d].lock();
  }
  static void Unlock(CURL*, curl_lock_data d, void* u) { static_cast<Global*>(u)->share_mu[d].unlock(); }

  static constexpr const char* kFromMark = " from ";
  CURL* Borrow(const std::string& origin) {
    {
      std::lock_guard<std::mutex> l(pool_mu);
      for (size_t i = idle.size(); i-- > 0;) {
        if (idle[i].first == origin) {
          CURL* h = idle[i].second;
          idle.erase(idle.begin() + static_cast<long>(i));
          return h;
        }
      }
      // Another origin's handle: its kept connection is not for us, except
      // that a connection left from a given local address would be reused
      // by a call that names none, so such handles serve only calls that
      // name one (libcurl then checks the address).
      bool sourced = origin.find(kFromMark) != std::string::npos;
      for (size_t i = idle.size(); i-- > 0;) {
        if (sourced || idle[i].first.find(kFromMark) == std::string::npos) {
          CURL* h = idle[i].second;
          idle.erase(idle.begin() + static_cast<long>(i));
          return h;
        }
      }
    }
    return curl_easy_init();
  }
  void GiveBack(const std::string& origin, CURL* h) {
    CURL* drop = nullptr;
    {
      std::lock_guard<std::mutex> l(pool_mu);
      idle.emplace_back(origin, h);
      if (idle.size() > kMaxIdle) {
        drop = idle.front().second;
        idle.erase(idle.begin());
      }
    }
    if (drop) curl_easy_cleanup(drop);
  }
};

Global& G() {
  static Global* g = new Global();
  return *g;
}

// "scheme://host:port" part of a URL, the key under which handles are kept.
std::string Origin(std::string_view url) {
  size_t p = url.find("://");
  if (p == std::string_view::npos) return std::string(url);
  size_t e = url.find_first_of("/?#", p + 3);
  return std::string(url.substr(0, e));
}

struct CallState {
  ClientResponse rsp;
  bool in_final_headers = false;
  CURL* handle = nullptr;
  bool https = false;
  size_t max_body = kDefaultMaxResponseBytes;
  bool too_large = false;
  std::chrono::milliseconds handshake_limit{0};
  std::vector<curl_socket_t> sockets;  // opened for this call
  std::optional<std::chrono::steady_clock::time_point> tcp_connected;
  bool handshake_timed_out = false;
};

curl_socket_t OnOpenSocket(void* u, curlsocktype, curl_sockaddr* a) {
  curl_socket_t fd = ::socket(a->family, a->socktype, a->protocol);
  if (fd != CURL_SOCKET_BAD) static_cast<CallState*>(u)->sockets.push_back(fd);
  return fd;
}

size_t OnBody(char* p, size_t sz, size_t n, void* u) {
  auto* st = static_cast<CallState*>(u);
  if (st->rsp.body.size() + sz * n > st->max_body) {
    st->too_large = true;
    return 0;  // ends the transfer (CURLE_WRITE_ERROR)
  }
  st->rsp.body.append(p, sz * n);
  return sz * n;
}

// Ends the call when the TLS handshake outlasts its limit.
int OnProgress(void* u, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* st = static_cast<CallState*>(u);
  if (!st->https || st->sockets.empty()) return 0;  // plain, or a kept connection
  curl_off_t handshaken = 0;
  curl_easy_getinfo(st->handle, CURLINFO_APPCONNECT_TIME_T, &handshaken);
  if (handshaken > 0) return 0;
  auto now = std::chrono::steady_clock::now();
  if (!st->tcp_connected) {
    for (curl_socket_t fd : st->sockets) {
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
        st->tcp_connected = now;
        break;
      }
    }
    return 0;
  }
  if (now - *st->tcp_connected > st->handshake_limit) {
    st->handshake_timed_out = true;
    return 1;  // CURLE_ABORTED_BY_CALLBACK
  }
  return 0;
}

ErrorKind KindOf(CURLcode rc) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT: return ErrorKind::kTimeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_INTERFACE_FAILED:  // the source address cannot be bound
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE: return ErrorKind::kConnect;
    case CURLE_FILESIZE_EXCEEDED: return ErrorKind::kTooLarge;
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE: return ErrorKind::kConnectionLost;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL: return ErrorKind::kInvalidArgument;
    default: return ErrorKind::kIo;
  }
}

size_t OnHeader(char* p, size_t sz, size_t n, void* u) {
  auto* st = static_cast<CallState*>(u);
  std::string_view line(p, sz * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line (interim answer or redirect): start the headers over.
    st->rsp.headers.clear();
    size_t sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    st->rsp.status_text = std::string(rest);
    return sz * n;
  }
  size_t c = line.find(':');
  if (c != std::string_view::npos) {
    std::string_view v = line.substr(c + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    st->rsp.headers.emplace_back(std::string(line.substr(0, c)), std::string(v));
  }
  return sz * n;
}

const char* ReasonOf(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

bool ValidMethod(std::string_view m) {
  if (m.empty()) return false;
  for (char c : m)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  return true;
}

bool ValidHeaderText(std::string_view s) {
  for (char c : s)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

}  // namespace

bool CaseInsensitiveLess::operator()(const std::string& a, const std::string& b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto l = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return l(x) < l(y);
  });
}

void AddServiceKey(HeaderMap& h, std::string_view key) { h[kServiceKeyHeader] = {std::string(key)}; }

std::string ClientResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (EqualsIgnoreCase(k, name)) return v;
  return {};
}

Result<ClientResponse> Perform(std::string_view method, std::string_view url, std::string_view body,
                               const std::vector<std::pair<std::string, std::string>>& headers,
                               const CallOptions& opts) {
  if (!ValidMethod(method)) return Error::Invalid("invalid method \"" + std::string(method) + "\"");
  std::string u(url);
  if (u.rfind("http://", 0) != 0 && u.rfind("https://", 0) != 0)
    return Error::Invalid("unsupported URL \"" + u + "\": only http and https");
  for (const auto& [k, v] : headers)
    if (k.empty() || !ValidHeaderText(k) || !ValidHeaderText(v) || k.find(':') != std::string::npos)
      return Error::Invalid("invalid header field \"" + k + "\"");

  Global& g = G();
  // A kept connection left from one local address: calls from another
  // address (or from any) must not reuse it.
  std::string origin = Origin(u) + (opts.source_address.empty() ? std::string() : Global::kFromMark + opts.source_address);
  CURL* h = opts.own_connection ? curl_easy_init() : g.Borrow(origin);
  if (!h) return Error::Internal("curl_easy_init failed");
  curl_easy_reset(h);

  CallState st;
  st.handle = h;
  st.https = u.rfind("https://", 0) == 0;
  st.max_body = opts.max_response_bytes;
  st.handshake_limit = std::max(std::chrono::milliseconds(1), opts.tls_handshake_timeout);
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::string m(method);
  curl_easy_setopt(h, CURLOPT_URL, u.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, opts.timeout.count())));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, std::min<long>(kConnectTimeoutMs, static_cast<long>(std::max<int64_t>(1, opts.timeout.count()))));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, kKeepAliveSec);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, kKeepAliveSec);
  curl_easy_setopt(h, CURLOPT_HAPPY_EYEBALLS_TIMEOUT_MS, kHappyEyeballsMs);
  curl_easy_setopt(h, CURLOPT_EXPECT_100_TIMEOUT_MS, kExpectContinueMs);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &st);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &st);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &st);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &OnOpenSocket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &st);
  // An announced length over the limit is refused before the body comes.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(opts.max_response_bytes));
  // A test CA for TLS tests (and private installations) may be given by the
  // conventional variable; the system roots are used otherwise.
  if (const char* ca = getenv("SSL_CERT_FILE"); ca && *ca) curl_easy_setopt(h, CURLOPT_CAINFO, ca);
  // A borrowed handle keeps the option of its last call: set it every time.
  std::string source = opts.source_address.empty() ? "" : "host!" + opts.source_address;
  curl_easy_setopt(h, CURLOPT_INTERFACE, source.empty() ? nullptr : source.c_str());
  if (opts.own_connection) {
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_SHARE, g.share);
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, kIdleConnSec);
    curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 1L);  // one kept connection per idle handle
  }

  if (m == "GET" && body.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (m == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    // Every method may carry a body (GET and DELETE do here).
    // Never a null pointer: curl would then read the body from its default
    // reader, the process's standard input.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    if (m != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
  }

  // The caller's fields are the whole header set: curl's own defaults
  // (Accept, Expect, and the form Content-Type of a body) are switched off
  // unless the caller gives them.
  curl_slist* list = nullptr;
  bool has_accept = false, has_expect = false, has_type = false;
  for (const auto& [k, v] : headers) {
    if (EqualsIgnoreCase(k, "Accept")) has_accept = true;
    if (EqualsIgnoreCase(k, "Expect")) has_expect = true;
    if (EqualsIgnoreCase(k, "Content-Type")) has_type = true;
    std::string line = v.empty() ? k + ";" : k + ": " + v;  // "name;" sends an empty value
    list = curl_slist_append(list, line.c_str());
  }
  if (!has_accept) list = curl_slist_append(list, "Accept:");
  if (!has_expect) list = curl_slist_append(list, "Expect:");
  if (!has_type) list = curl_slist_append(list, "Content-Type:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);

  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(list);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_SHARE, nullptr);

  if (opts.own_connection)
    curl_easy_cleanup(h);
  else
    g.GiveBack(origin, h);

  if (st.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    return Error::Make(ErrorKind::kTooLarge, m + " " + u + ": answer larger than " +
                                                 std::to_string(opts.max_response_bytes) + " bytes",
                       static_cast<int>(status));
  }
  if (st.handshake_timed_out) {
    return Error::Make(ErrorKind::kTimeout, m + " " + u + ": TLS handshake took longer than " +
                                                std::to_string(opts.tls_handshake_timeout.count()) + " ms");
  }
  if (rc != CURLE_OK) {
    std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    return Error::Make(KindOf(rc), m + " " + u + ": " + why);
  }
  st.rsp.status = static_cast<int>(status);
  // "404 Not Found"; an answer without a reason text gets the standard one.
  std::string t = st.rsp.status_text;
  if (t.size() <= 3) {
    const char* r = ReasonOf(st.rsp.status);
    st.rsp.status_text = std::to_string(st.rsp.status) + (*r ? std::string(" ") + r : "");
  }
  return std::move(st.rsp);
}

Result<ClientResponse> CallAPI(std::string_view method, std::string_view url, std::string_view body,
                               const HeaderMap* headers, std::chrono::milliseconds timeout) {
  std::vector<std::pair<std::string, std::string>> fields;
  if (headers)
    for (const auto& [k, vs] : *headers)
      for (const auto& v : vs) fields.emplace_back(k, v);
  CallOptions o;
  o.timeout = timeout;
  return Perform(method, url, body, fields, o);
}

Result<ClientResponse> CallJSONText(std::string_view method, std::string_view url, const std::string* json_body,
                                    HeaderMap* headers, std::chrono::milliseconds timeout) {
  if (json_body == nullptr) return CallAPI(method, url, {}, headers, timeout);
  HeaderMap own;
  HeaderMap* h = headers ? headers : &own;
  h->erase("Content-Type");  // any spelling of the name
  h->emplace("Content-Type", std::vector<std::string>{"application/json"});
  return CallAPI(method, url, *json_body, h, timeout);
}

std::string FetchBody(ClientResponse& rsp) { return std::move(rsp.body); }

}  // namespace tarni::utils::http
