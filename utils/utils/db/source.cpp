// MySQL data source names: "user:password@tcp(host:port)/dbname?k=v&..".
#include <cctype>
#include <charconv>

#include "utils/utils/db/internal.h"

namespace tarni::utils::db {
namespace {

// The messages name the faulty part but do not quote the source, which may hold a password.
Error Bad(std::string m) { return detail::MakeError(ErrorKind::kInvalidArgument, 0, std::move(m)); }

// Go-style duration: a sequence of <number><unit> with units ms, s, m, h.
std::optional<std::chrono::milliseconds> ParseDuration(std::string_view s) {
  // An empty value is an error, not zero. A number without a unit, such as "30", fails further
  // down.
  if (s.empty()) return std::nullopt;
  int64_t total_ms = 0;
  while (!s.empty()) {
    size_t i = 0;
    while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) ++i;
    if (i == 0) return std::nullopt;
    double n = 0;
    auto r = std::from_chars(s.data(), s.data() + i, n);
    // The whole run of digits and dots must be one number: for "1.2.3" parsing stops after "1.2",
    // and the rest makes it invalid.
    if (r.ec != std::errc() || r.ptr != s.data() + i) return std::nullopt;
    s.remove_prefix(i);
    double mult;
    // "ms" has to be tested before "m", or "5ms" would be read as five minutes followed by a stray
    // "s".
    if (s.substr(0, 2) == "ms") {
      mult = 1;
      s.remove_prefix(2);
    } else if (s.substr(0, 1) == "s") {
      mult = 1000;
      s.remove_prefix(1);
    } else if (s.substr(0, 1) == "m") {
      mult = 60000;
      s.remove_prefix(1);
    } else if (s.substr(0, 1) == "h") {
      mult = 3600000;
      s.remove_prefix(1);
    } else {
      return std::nullopt;
    }
    // Each term is limited to 365 days, checked before the cast so that the value fits the
    // integer.
    if (n * mult > 86400000.0 * 365) return std::nullopt;
    // Terms add up: "1m30s" gives 60000 + 30000 = 90000. Fractions of a millisecond are cut off,
    // so "1.5ms" gives 1.
    total_ms += static_cast<int64_t>(n * mult);
  }
  return std::chrono::milliseconds(total_ms);
}

// Percent-decoding of a query value ("%2F" -> "/").
std::optional<std::string> Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // Two characters must follow the '%'. For "%2F" at i = 0 the last one needed is index 2,
      // below the size of 3; "%2" fails.
      if (i + 2 >= s.size()) return std::nullopt;
      int v = 0;
      auto r = std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
      // Both characters must be hex digits: "%2G" stops after the 2 and is refused.
      if (r.ec != std::errc() || r.ptr != s.data() + i + 3) return std::nullopt;
      out += static_cast<char>(v);
      i += 2;
    } else if (s[i] == '+') {
      // A literal plus sign has to be written as %2B.
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

// Cuts the text at its separators: "app:pw@tcp(db:3307)/shop?timeout=5s" splits into
// "app:pw@tcp(db:3307)" and "shop?timeout=5s", and each half is then taken apart. Whatever the
// source leaves out keeps the value a fresh MysqlSource has.
Result<MysqlSource> ParseMysqlSource(std::string_view dsn) {
  if (dsn.size() > 4096) return Bad("data source too long");
  MysqlSource src;
  size_t slash = dsn.rfind('/');
  if (slash == std::string_view::npos) return Bad("invalid data source: missing the slash before the database name");
  // The last '/' starts the database name (the password or a socket path
  // may contain '/'; parameter values carry it percent-escaped).
  std::string_view head = dsn.substr(0, slash);
  std::string_view tail = dsn.substr(slash + 1);

  // user[:password]@ : the last '@' before the address.
  size_t at = head.rfind('@');
  std::string_view addr = head;
  if (at != std::string_view::npos) {
    std::string_view userinfo = head.substr(0, at);
    // The first ':' ends the user name, so a password may contain ':' but a user name may not:
    // "a:b:c" gives user "a" and password "b:c".
    size_t colon = userinfo.find(':');
    if (colon == std::string_view::npos) {
      src.user = std::string(userinfo);
    } else {
      src.user = std::string(userinfo.substr(0, colon));
      src.password = std::string(userinfo.substr(colon + 1));
    }
    addr = head.substr(at + 1);
  }
  if (!addr.empty()) {
    size_t open = addr.find('(');
    // Without a bracket `open` is npos and the whole address is the network name, so a bare "tcp"
    // is accepted and leaves host and port unchanged.
    std::string_view net = addr.substr(0, open);
    std::string_view where;
    if (open != std::string_view::npos) {
      if (addr.back() != ')') return Bad("invalid data source: unclosed address bracket");
      where = addr.substr(open + 1, addr.size() - open - 2);
    }
    if (net == "tcp" || net == "tcp6" || net == "tcp4") {
      if (!where.empty()) {
        // The last ':' precedes the port, because an IPv6 host has colons of its own: "[::1]:3307"
        // gives "[::1]", then "::1" once the brackets are removed, and port 3307.
        size_t colon = where.rfind(':');
        std::string_view host = where.substr(0, colon);
        if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
        // An address such as ":3307" sets the port alone.
        if (!host.empty()) src.host = std::string(host);
        if (colon != std::string_view::npos) {
          std::string_view p = where.substr(colon + 1);
          int port = 0;
          auto r = std::from_chars(p.data(), p.data() + p.size(), port);
          // The port text must be a number to its very end, so "3306x" and an empty port after the
          // colon are both refused.
          if (r.ec != std::errc() || r.ptr != p.data() + p.size() || port < 1 || port > 65535)
            return Bad("invalid data source: bad port");
          src.port = port;
        }
      }
    } else if (net == "unix") {
      if (where.empty()) return Bad("invalid data source: unix socket path missing");
      src.unix_socket = std::string(where);
    } else {
      return Bad("invalid data source: unknown network");
    }
  }

  size_t q = tail.find('?');
  src.database = std::string(tail.substr(0, q));
  if (q != std::string_view::npos) {
    std::string_view params = tail.substr(q + 1);
    while (!params.empty()) {
      size_t amp = params.find('&');
      std::string_view kv = params.substr(0, amp);
      params = amp == std::string_view::npos ? std::string_view() : params.substr(amp + 1);
      // Doubled or trailing '&' signs leave empty pieces, which are skipped.
      if (kv.empty()) continue;
      size_t eq = kv.find('=');
      if (eq == std::string_view::npos) return Bad("invalid data source: parameter without value");
      std::string_view key = kv.substr(0, eq);
      // Only the value is decoded; the key is compared as written. If a key occurs twice, the
      // later value wins.
      auto value = Unescape(kv.substr(eq + 1));
      if (!value) return Bad("invalid data source: bad escape in parameter value");
      if (key == "charset") {
        // Of a list such as "utf8mb4,utf8" only the first name is used.
        std::string v = value->substr(0, value->find(','));
        if (!ValidIdentifier(v)) return Bad("invalid data source: bad charset");
        src.charset = v;
      } else if (key == "timeout" || key == "readTimeout" || key == "writeTimeout") {
        auto d = ParseDuration(*value);
        if (!d) return Bad("invalid data source: bad duration of " + std::string(key));
        (key == "timeout" ? src.connect_timeout : key == "readTimeout" ? src.read_timeout : src.write_timeout) = *d;
      } else if (key == "tls") {
        // Any request for encryption fails here, so the caller never gets an unencrypted
        // connection in its place unnoticed.
        if (*value != "false") return Bad("invalid data source: tls is not supported");
      } else {
        // loc, parseTime, collation and the like: times are typed and the
        // zone follows Options::utc, so these change nothing here.
      }
    }
  }
  return src;
}

// Makes the same cuts as ParseMysqlSource: last '/', last '@' before it, first ':'. The two must
// stay in step, or part of a password could end up in the log.
std::string MaskSource(std::string_view source) {
  // The password runs from the first ':' to the last '@' before the
  // database slash; mask it whole.
  size_t slash = source.rfind('/');
  std::string_view before = slash == std::string_view::npos ? source : source.substr(0, slash);
  size_t at = before.rfind('@');
  if (at == std::string_view::npos) {
    // No user part in front of the address: a SQLite path, or a source
    // without credentials, unless an '@' follows (unparsable).
    if (source.find('@') != std::string_view::npos) return "****";
    return std::string(source);
  }
  std::string_view userinfo = before.substr(0, at);
  size_t colon = userinfo.find(':');
  // A user name without a password leaves nothing to hide.
  if (colon == std::string_view::npos) return std::string(source);
  // `at` was found in a prefix of the source, so it is valid in the source too, and the tail keeps
  // its '@': "app:pw@tcp(db)/shop" becomes "app:****@tcp(db)/shop". The fixed mask does not show
  // the password's length.
  return std::string(userinfo.substr(0, colon)) + ":****" + std::string(source.substr(at));
}

}  // namespace tarni::utils::db
