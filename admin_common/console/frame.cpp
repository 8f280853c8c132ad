/*
 * Builds the router that console endpoints share and gives handlers their helpers for reading
 * requests and writing answers. BindBody picks a JSON, form or multipart reader by content type
 * and fills the caller's Body; it and GetPagination hand a refusal back as a value rather than
 * throwing it, and BindOrAnswer turns the binder's refusal into an answer. JSON answers leave
 * through WriteJson or WriteError, and the router's own failures through WriteFrameworkError. No
 * state is kept between requests: it travels in the http::Context or the caller's Body. The order
 * of the Use calls matters, because Recover catches just what runs inside its Next().
 */
#include "admin_common/console/frame.h"

#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <climits>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "utils/appkit/paging.h"
#include "utils/utils/log/log.h"

namespace tarni::admin::console {

namespace {

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// bytes above 127 can be. The length never changes, so an offset found in the lowered copy also
// fits the original text; HeaderParam relies on that.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

// A status without its own case reads "Internal Server Error", so a new framework status needs a
// case here as well.
const char* StatusText(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    default: return "Internal Server Error";
  }
}

}  // namespace

void WriteAccessRecord(const http::Request& req, const http::Response& rsp, std::chrono::nanoseconds took) {
  auto ns = took.count();
  auto wall = std::chrono::system_clock::now();
  std::time_t secs = std::chrono::system_clock::to_time_t(wall);
  std::tm utc{};
  gmtime_r(&secs, &utc);
  char stamp[64];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
  // The remainder keeps the part below one second, padded to nine digits: 5 ms past the second
  // prints as ".005000000Z".
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(wall.time_since_epoch()).count() % 1000000000;
  char full[96];
  std::snprintf(full, sizeof full, "%s.%09lldZ", stamp, static_cast<long long>(nanos));
  // A status still at 0 means that no handler set one, and it is recorded as 200.
  int status = rsp.status == 0 ? 200 : rsp.status;
  // The error's text of a failed request is its answer's "errmsg" or "message".
  std::string error;
  if (status >= 400) {
    // With exceptions turned off, a body that is not JSON parses to a discarded value, which fails
    // is_object() and leaves the error text empty.
    auto body = nlohmann::json::parse(rsp.body, nullptr, false);
    if (body.is_object() && body.contains("errmsg") && body["errmsg"].is_string()) error = body["errmsg"];
    else if (body.is_object() && body.contains("message") && body["message"].is_string()) error = body["message"];
  }
  // Keys in the record's own order.
  nlohmann::ordered_json rec = {{"time", full},
                                {"id", req.Header("X-Request-ID")},
                                {"remote_ip", ClientIp(req)},
                                {"host", req.Header("Host")},
                                {"method", req.method},
                                {"uri", req.target},
                                {"user_agent", req.Header("User-Agent")},
                                {"status", status},
                                {"error", error},
                                {"latency", ns},
                                {"latency_human", std::to_string(ns / 1000) + "µs"},
                                {"bytes_in", req.body.size()},
                                {"bytes_out", rsp.body.size()}};
  // User-Agent, Host and the target come from the client and may hold invalid UTF-8. The replace
  // handler substitutes such bytes, where the default handler would throw and lose the record.
  TLOG_INFO << rec.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// Any origin; a preflight is answered here with 204 and goes no further.
void Cors(http::Context& c) {
  const std::string& origin = c.req.Header("Origin");
  if (c.req.method == "OPTIONS") {
    c.rsp.headers.Set("Access-Control-Allow-Origin", "*");
    c.rsp.headers.Set("Access-Control-Allow-Methods", "GET,HEAD,PUT,PATCH,POST,DELETE");
    const std::string& asked = c.req.Header("Access-Control-Request-Headers");
    // The headers the browser asks for are echoed back, so a custom request header needs no list
    // here.
    if (!asked.empty()) c.rsp.headers.Set("Access-Control-Allow-Headers", asked);
    c.Status(204);
    return;
  }
  if (!origin.empty()) c.rsp.headers.Set("Access-Control-Allow-Origin", "*");
}

void Recover(http::Context& c) {
  try {
    // Next() runs the rest of the chain inside this try, so an exception from a later handler ends
    // up in one of the catches below.
    c.Next();
  } catch (const std::exception& e) {
    TLOG_ERROR << "[console] " << c.req.method << " " << c.req.path << " failed: " << e.what();
    // An answer that was already written is left as it is; Abort() then keeps the remaining
    // handlers from running.
    if (!c.Written()) WriteFrameworkError(c, 500);
    c.Abort();
  } catch (...) {
    TLOG_ERROR << "[console] " << c.req.method << " " << c.req.path << " failed: unknown exception";
    if (!c.Written()) WriteFrameworkError(c, 500);
    c.Abort();
  }
}

// application/x-www-form-urlencoded into text fields.
void ParseForm(std::string_view raw, nlohmann::json& out) {
  size_t i = 0;
  // The last item has no '&' after it, so amp becomes raw.size() and i ends one past it, which
  // stops the loop. Empty items, as in "a=1&&b=2", are skipped.
  while (i <= raw.size()) {
    size_t amp = raw.find('&', i);
    if (amp == std::string_view::npos) amp = raw.size();
    std::string_view item = raw.substr(i, amp - i);
    if (!item.empty()) {
      // The split is at the first '=', so "a=b=c" gives a the value "b=c", and a bare "k" gives k
      // an empty text.
      size_t eq = item.find('=');
      std::string k = http::UrlDecode(item.substr(0, eq), true);
      std::string v = eq == std::string_view::npos ? "" : http::UrlDecode(item.substr(eq + 1), true);
      // The first value of a repeated key wins: "a=1&a=2" keeps "1".
      if (!out.contains(k)) out[k] = v;
    }
    i = amp + 1;
  }
}

// A parameter of a header value: name="value" or name=value.
std::string HeaderParam(std::string_view header, std::string_view name) {
  // The search runs on the lowered copy, while the value is cut from the original header so that
  // its case survives.
  std::string lower = Lower(header);
  std::string key = Lower(name) + "=";
  size_t pos = 0;
  while ((pos = lower.find(key, pos)) != std::string::npos) {
    // The name must begin the header or follow ';' or a space. Otherwise looking for "name" would
    // also hit the tail of "filename=".
    if (pos == 0 || lower[pos - 1] == ';' || lower[pos - 1] == ' ') break;
    pos += key.size();
  }
  if (pos == std::string::npos) return {};
  pos += key.size();
  if (pos < header.size() && header[pos] == '"') {
    size_t end = header.find('"', pos + 1);
    // An opening quote without a closing one counts as an absent parameter.
    if (end == std::string_view::npos) return {};
    return std::string(header.substr(pos + 1, end - pos - 1));
  }
  size_t end = header.find(';', pos);
  std::string_view v = header.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
  while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
  return std::string(v);
}

std::optional<BindError> ParseMultipart(std::string_view ctype, std::string_view body, Body* out) {
  std::string boundary = HeaderParam(ctype, "boundary");
  if (boundary.empty() || boundary.size() > 200) return BindError{400, "no multipart boundary"};
  std::string delim = "--" + boundary;
  // Bytes before the first delimiter are skipped, as multipart allows a preamble.
  size_t pos = body.find(delim);
  if (pos == std::string_view::npos) return BindError{400, "multipart: NextPart: EOF"};
  while (true) {
    // At the top of each round pos stands on a delimiter. The two bytes after it decide: "--" ends
    // the form, CRLF opens another part.
    pos += delim.size();
    if (body.substr(pos, 2) == "--") return std::nullopt;  // closing delimiter
    if (body.substr(pos, 2) != "\r\n") return BindError{400, "multipart: malformed delimiter"};
    pos += 2;
    size_t head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos) return BindError{400, "multipart: malformed part header"};
    std::string_view head = body.substr(pos, head_end - pos);
    size_t data_start = head_end + 4;
    // The CRLF before a delimiter belongs to the delimiter, so it is searched for together with it
    // and stays out of the part's data.
    size_t next = body.find("\r\n" + delim, data_start);
    if (next == std::string_view::npos) return BindError{400, "multipart: unexpected end of body"};
    std::string_view data = body.substr(data_start, next - data_start);
    std::string disposition;
    size_t line_start = 0;
    // Walks the part's header lines and keeps the value of Content-Disposition; if that line is
    // repeated, the last one counts.
    while (line_start <= head.size()) {
      size_t line_end = head.find("\r\n", line_start);
      if (line_end == std::string_view::npos) line_end = head.size();
      std::string_view line = head.substr(line_start, line_end - line_start);
      size_t colon = line.find(':');
      if (colon != std::string_view::npos && Lower(line.substr(0, colon)) == "content-disposition")
        disposition = std::string(line.substr(colon + 1));
      line_start = line_end + 2;
    }
    std::string name = HeaderParam(disposition, "name");
    // The presence of a filename parameter, even an empty one, makes the part a file. Other parts
    // become text fields, where the first of a repeated name wins and a nameless one is dropped.
    bool has_file = Lower(disposition).find("filename=") != std::string::npos;
    if (has_file) {
      out->files.push_back({name, UploadedFile{HeaderParam(disposition, "filename"), std::string(data)}});
    } else if (!name.empty() && !out->fields.contains(name)) {
      out->fields[name] = std::string(data);
    }
    // Steps over the CRLF so that pos is on the delimiter again, as the loop expects.
    pos = next + 2;
  }
}

}  // namespace

http::Router NewConsoleRouter(http::HandlerFunc auth) {
  http::Router r;
  r.StripTrailingSlash(true);
  // CORS and the sign-in check need only the head: a request that is
  // refused (or a preflight) is answered before its body is read, with the
  // same fields as after it.
  r.Use(http::HeadCheck(Cors));
  r.Use(Recover);
  // An empty auth installs no sign-in check, which leaves the routes open to anyone who reaches
  // them.
  if (auth)
    r.Use(http::HeadCheck([auth = std::move(auth)](http::Context& c) {
      // Browsers send preflights without credentials, so checking them would refuse cross-origin
      // calls before they start.
      if (c.req.method == "OPTIONS") return;  // answered by CORS
      // A std::exception from auth becomes a 500 here, so this answer does not depend on Recover
      // being around the check.
      try {
        auth(c);
      } catch (const std::exception& e) {
        TLOG_ERROR << "[console] sign-in check of " << c.req.method << " " << c.req.path << " failed: " << e.what();
        WriteFrameworkError(c, 500);
      }
    }));
  r.NoRoute([](http::Context& c) { WriteFrameworkError(c, 404); });
  r.NoMethod([](http::Context& c) { WriteFrameworkError(c, 405); });
  return r;
}

void WriteError(http::Context& c, const ConsoleError& e) { c.Json(e.http, e.Json().dump()); }

// Invalid UTF-8 inside the body is replaced instead of making dump() throw, so a stored text with
// bad bytes still gets an answer.
void WriteJson(http::Context& c, const nlohmann::json& body, int status) {
  c.Json(status, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void WriteReply(http::Context& c, const CoreReply& r) {
  // The error takes precedence: when it is set, the body is ignored.
  if (r.error) return WriteError(c, *r.error);
  WriteJson(c, r.body);
}

void WriteEmpty(http::Context& c) { c.Status(200); }

void WriteFrameworkError(http::Context& c, int status) {
  // An answer to HEAD must not carry a body, so just the status is sent.
  if (c.req.method == "HEAD") return c.Status(status);
  WriteJson(c, {{"message", StatusText(status)}}, status);
}

const nlohmann::json* Body::Find(std::string_view key) const {
  if (!fields.is_object()) return nullptr;
  // An exact match goes first, so with both "Name" and "name" present, Find("name") returns the
  // second. Find("NAME") has no exact match and takes the first in key order, "Name". The pointer
  // refers into fields and is valid until they change.
  auto exact = fields.find(std::string(key));
  if (exact != fields.end()) return &*exact;
  for (auto it = fields.begin(); it != fields.end(); ++it)
    if (http::EqualsIgnoreCase(it.key(), key)) return &it.value();
  return nullptr;
}

bool Body::Text(std::string_view key, std::string* out) const {
  // The output is cleared first, so it is empty rather than stale when this returns false. A JSON
  // null counts as absent; a number such as 5 gives false.
  out->clear();
  const nlohmann::json* v = Find(key);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  *out = v->get<std::string>();
  return true;
}

const UploadedFile* Body::File(std::string_view name) const {
  // Several files may share a name; the first one sent is returned. The pointer is into files, so
  // adding to the vector can invalidate it.
  for (const auto& [n, f] : files)
    if (n == name) return &f;
  return nullptr;
}

std::string BindError::Text() const { return "code=" + std::to_string(status) + ", message=" + message; }

std::optional<BindError> BindBody(const http::Request& req, Body* out) {
  // Earlier contents are dropped first, so a Body can be reused. After a multipart refusal it may
  // still hold the parts read before the error.
  out->fields = nlohmann::json::object();
  out->files.clear();
  if (req.body.empty()) {
    if (req.method == "GET" || req.method == "DELETE") {
      ParseForm(req.raw_query, out->fields);
      return std::nullopt;
    }
    return BindError{400, "Request body can't be empty"};
  }
  // The lowered copy serves to pick the reader: "Application/JSON; charset=utf-8" becomes
  // "application/json".
  std::string ctype = Lower(req.Header("Content-Type"));
  std::string mime = ctype.substr(0, ctype.find(';'));
  while (!mime.empty() && mime.back() == ' ') mime.pop_back();
  if (mime == "application/json") {
    auto j = nlohmann::json::parse(req.body, nullptr, false);
    if (j.is_discarded()) return BindError{400, "Syntax error: the body is not valid JSON"};
    if (!j.is_object()) return BindError{400, "Unmarshal type error: expected an object"};
    out->fields = std::move(j);
    return std::nullopt;
  }
  if (mime == "application/x-www-form-urlencoded") {
    ParseForm(req.body, out->fields);
    return std::nullopt;
  }
  // The original header is passed rather than the lowered one, because a multipart boundary is
  // case-sensitive.
  if (mime == "multipart/form-data") return ParseMultipart(req.Header("Content-Type"), req.body, out);
  return BindError{415, "Unsupported Media Type"};
}

bool BindOrAnswer(http::Context& c, const ErrorTable& errors, Body* out) {
  if (auto e = BindBody(c.req, out)) {
    // The binder's own status survives in the text alone: an unknown type is answered with the
    // status of kInvalidParam and the message "code=415, message=Unsupported Media Type".
    WriteError(c, errors(kInvalidParam).With(e->Text()));
    return false;
  }
  return true;
}

PaginationResult GetPagination(const http::Request& req) {
  const ConsoleError bad{400, kInvalidParam, "invalid pagination params"};
  const std::string& no = req.Query("page_no");
  const std::string& size = req.Query("page_size");
  // With neither parameter, both members of the result are empty; callers must read that as no
  // paging, not as a failure. A parameter with an empty value counts as missing.
  if (no.empty() && size.empty()) return {};
  if (no.empty() || size.empty()) return {std::nullopt, bad};
  auto parse = [](const std::string& text, int64_t* v) -> std::optional<std::string> {
    // strtoll sets errno on overflow but never clears it, so an old ERANGE would otherwise make a
    // good number look out of range.
    errno = 0;
    char* end = nullptr;
    long long n = std::strtoll(text.c_str(), &end, 10);
    // strtoll stops at the first character it cannot use, so "12abc" is caught by *end. It would
    // also accept a leading space or plus sign, hence the two extra tests.
    if (end == text.c_str() || *end != '\0' || text[0] == ' ' || text[0] == '+')
      return "strconv.Atoi: parsing \"" + text + "\": invalid syntax";
    if (errno == ERANGE) return "strconv.Atoi: parsing \"" + text + "\": value out of range";
    *v = n;
    return std::nullopt;
  };
  Pagination p;
  if (auto e = parse(no, &p.page_no)) return {std::nullopt, ConsoleError{400, kInvalidParam, *e}};
  if (auto e = parse(size, &p.page_size)) return {std::nullopt, ConsoleError{400, kInvalidParam, *e}};
  // Pages count from 1: page_no=3 with page_size=20 gives Limit() 20 and Offset() 40, while
  // page_no=0 would make the offset negative.
  if (p.page_no <= 0 || p.page_size <= 0) return {std::nullopt, bad};
  // A page size or page number whose offset would overflow, or that reaches
  // past the bounds of every list, is refused the same way.
  if (!appkit::PageByNumber(p.page_no, p.page_size).ok()) return {std::nullopt, bad};
  return {p, std::nullopt};
}

bool ParseFlag(std::string_view value) {
  std::string v = Lower(value);
  // Other values, such as "on" or an empty text, are off rather than an error.
  return v == "1" || v == "t" || v == "y" || v == "yes" || v == "true";
}

void ServeStatic(http::Context& c, const std::string& dir, const std::string& rel_path) {
  // Decode; an escape that does not decode is refused.
  std::string decoded;
  // Decoding happens once and before the path is split, so "%2e%2e" turns into ".." and is cleaned
  // like a plain one, while "%252e" stays the literal text "%2e".
  for (size_t i = 0; i < rel_path.size(); ++i) {
    if (rel_path[i] == '%') {
      if (i + 2 >= rel_path.size() || !std::isxdigit(static_cast<unsigned char>(rel_path[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(rel_path[i + 2])))
        return WriteFrameworkError(c, 500);
      decoded += static_cast<char>(std::stoi(rel_path.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      decoded += rel_path[i];
    }
  }
  // The file calls below take C strings, which end at the first NUL, so such a path would name a
  // different file from the one checked.
  if (decoded.find('\0') != std::string::npos) return WriteFrameworkError(c, 404);
  // Clean as an absolute path: ".." never climbs above the root.
  std::vector<std::string> segs;
  std::stringstream ss(decoded);
  // Empty and "." segments vanish and ".." removes the one before it: "a/../../b" leaves just "b".
  for (std::string seg; std::getline(ss, seg, '/');) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!segs.empty()) segs.pop_back();
      continue;
    }
    segs.push_back(seg);
  }
  std::string path = dir;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  for (const auto& s : segs) path += "/" + s;
  // A link inside the folder must not lead out of it.
  char root_real[PATH_MAX], file_real[PATH_MAX];
  // realpath resolves links and also fails for a path that does not exist, so a missing file ends
  // here with 404.
  if (!realpath(dir.c_str(), root_real) || !realpath(path.c_str(), file_real)) return WriteFrameworkError(c, 404);
  std::string root(root_real), file(file_real);
  // The slash is part of the comparison: with a root of /srv/static, the file /srv/static2/x
  // shares the prefix but is refused.
  if (file != root && file.compare(0, root.size() + 1, root + "/") != 0) {
    TLOG_WARNING << "[static] refused a path that leaves the static folder";
    return WriteFrameworkError(c, 404);
  }
  struct stat st {};
  if (stat(file.c_str(), &st) != 0) return WriteFrameworkError(c, 404);
  if (S_ISDIR(st.st_mode)) {
    file += "/index.html";
    if (stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return WriteFrameworkError(c, 404);
  }
  // Sockets, pipes and devices are refused; opening a pipe, for example, could block the request.
  if (!S_ISREG(st.st_mode)) return WriteFrameworkError(c, 404);
  std::ifstream in(file, std::ios::binary);
  if (!in) return WriteFrameworkError(c, 404);
  std::stringstream data;
  // The whole file is held in memory before it is sent, so its size is a cost per request.
  data << in.rdbuf();
  std::string type = "application/octet-stream";
  // The suffix is compared in lower case, so "A.PNG" is served as image/png; an unlisted extension
  // keeps application/octet-stream.
  auto ends = [&](std::string_view ext) {
    return file.size() >= ext.size() && Lower(file.substr(file.size() - ext.size())) == ext;
  };
  if (ends(".html")) type = "text/html; charset=utf-8";
  else if (ends(".jpg") || ends(".jpeg")) type = "image/jpeg";
  else if (ends(".png")) type = "image/png";
  else if (ends(".txt")) type = "text/plain; charset=utf-8";
  else if (ends(".js")) type = "text/javascript; charset=utf-8";
  else if (ends(".css")) type = "text/css; charset=utf-8";
  c.Text(200, data.str(), type);
}

std::string ClientIp(const http::Request& req) {
  const std::string& fwd = req.Header("X-Forwarded-For");
  if (!fwd.empty()) {
    std::string first = fwd.substr(0, fwd.find(','));
    while (!first.empty() && first.front() == ' ') first.erase(first.begin());
    while (!first.empty() && first.back() == ' ') first.pop_back();
    // If the first entry is blank, as in " , b", the later ones are not tried and X-Real-IP is
    // next.
    if (!first.empty()) return first;
  }
  const std::string& real = req.Header("X-Real-IP");
  if (!real.empty()) return real;
  return req.remote_ip;
}

}  // namespace tarni::admin::console
