// Router, context and middleware of the HTTP frame.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <unordered_map>

#include "utils/utils/http/server.h"
#include "utils/utils/log/log.h"

namespace tarni::utils::http {

namespace {
// Lookups that return a reference give this one when nothing matches; a local string would dangle.
// An absent entry thus looks like one with an empty value, and Has tells them apart.
const std::string kEmpty;

// Folds ASCII letters only and ignores the locale, so bytes of UTF-8 text pass unchanged.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The pieces are views into `p`, so its text must stay alive and unchanged while they are used.
// Empty segments vanish: "//a//b/" gives "a", "b", and "/" gives an empty list. Callers may
// therefore read seg[0] without a check.
std::vector<std::string_view> SplitPath(std::string_view p) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    if (i >= p.size()) break;
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    out.push_back(p.substr(i, j - i));
    i = j;
  }
  return out;
}
}  // namespace

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

// ---------------------------------------------------------------- Headers

const std::string& Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (EqualsIgnoreCase(k, name)) return v;
  return kEmpty;
}
bool Headers::Has(std::string_view name) const {
  for (const auto& f : fields_)
    if (EqualsIgnoreCase(f.first, name)) return true;
  return false;
}
void Headers::Set(std::string name, std::string value) {
  // Must come before the move below, which would leave `name` without its text. The new field goes
  // to the end, whatever place the old one had.
  Remove(name);
  fields_.emplace_back(std::move(name), std::move(value));
}
void Headers::Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
void Headers::Remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualsIgnoreCase(f.first, name); });
}

// ---------------------------------------------------------------- Query

std::string UrlDecode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // An escape needs two more characters and both must be hex digits; otherwise the '%' is copied
    // as it stands, so "100%" and "%zz" come out unchanged.
    if (c == '%' && i + 2 < s.size()) {
      int h = HexVal(s[i + 1]), l = HexVal(s[i + 2]);
      if (h >= 0 && l >= 0) {
        out += static_cast<char>(h * 16 + l);
        // Together with the loop's ++i this passes the whole escape, so a decoded character is not
        // looked at again: "%2B" is 2 * 16 + 11 = 43, a '+', and stays one even when plus_is_space
        // is set.
        i += 2;
        continue;
      }
    }
    out += (plus_is_space && c == '+') ? ' ' : c;
  }
  return out;
}

// Splits first and decodes afterwards, so "%26" inside a value does not end it. "a=1&b;c=x=y"
// gives a = "1", b = "" and c = "x=y": only the first '=' of a part separates.
QueryParams::QueryParams(std::string_view raw) {
  size_t i = 0;
  while (i <= raw.size()) {
    size_t j = raw.find_first_of("&;", i);
    if (j == std::string_view::npos) j = raw.size();
    std::string_view part = raw.substr(i, j - i);
    if (!part.empty()) {
      size_t eq = part.find('=');
      std::string_view k = part.substr(0, eq);
      std::string_view v = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
      items_.emplace_back(UrlDecode(k, true), UrlDecode(v, true));
    }
    // Steps past the separator. At the end of the text j is raw.size(), so i becomes one more than
    // that and the loop stops; without the + 1 it would never advance.
    i = j + 1;
  }
}
// The first value wins when a key is repeated, and keys are compared with case, unlike header
// names. Values returns the repeated ones in order.
const std::string& QueryParams::Get(std::string_view key) const {
  for (const auto& [k, v] : items_)
    if (k == key) return v;
  return kEmpty;
}
bool QueryParams::Has(std::string_view key) const {
  for (const auto& it : items_)
    if (it.first == key) return true;
  return false;
}
std::vector<std::string> QueryParams::Values(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : items_)
    if (k == key) out.push_back(v);
  return out;
}

const std::string& Request::Param(std::string_view name) const {
  for (const auto& [k, v] : params)
    if (k == name) return v;
  return kEmpty;
}

// ---------------------------------------------------------------- Context

void Context::Next() {
  // index_ belongs to the context, so nested calls share it. In a chain A, B, C where A calls
  // Next, the inner loop runs B and C and leaves index_ at 3; A then finishes and the outer loop
  // has nothing left. A handler that does not call Next is still followed by the next one, unless
  // it answered or aborted.
  while (!aborted_ && !Written() && chain_ && index_ < chain_->size()) {
    // The index moves on before the handler runs; otherwise a handler calling Next would start
    // itself again.
    const HandlerFunc& h = (*chain_)[index_++];
    if (h) h(*this);
  }
}
void Context::Json(int status, std::string body) {
  rsp.status = status;
  rsp.headers.Set("Content-Type", "application/json; charset=utf-8");
  rsp.body = std::move(body);
}
void Context::Text(int status, std::string body, std::string content_type) {
  rsp.status = status;
  rsp.headers.Set("Content-Type", std::move(content_type));
  rsp.body = std::move(body);
}
void Context::Status(int status) { rsp.status = status; }

// ---------------------------------------------------------------- Router

namespace {
// A handler made by HeadCheck: skipped in the chain when it already ran
// before the body was read.
struct HeadStage {
  // The bare check, which CheckHead runs directly. The call operator below is what the ordinary
  // chain runs, and it does nothing once req.head_checked is set.
  HandlerFunc check;
  void operator()(Context& c) const {
    if (!c.req.head_checked) check(c);
  }
};

// The HeadCheck handlers of a chain, in order.
HandlersChain HeadChecksOf(const HandlersChain& chain) {
  HandlersChain out;
  // Recognises a check by the exact type held in the function object. A HeadStage wrapped in
  // another lambda is not found here and runs only in its place in the ordinary chain.
  for (const auto& h : chain)
    if (const HeadStage* st = h.target<HeadStage>()) out.push_back(st->check);
  return out;
}

struct Route {
  std::string method;
  HandlersChain chain;  // global middleware, then the group's and the route's handlers
  HandlersChain head;   // the HeadCheck handlers of the chain, in order
  size_t max_body_bytes = 0;
  // The route's own names of its ":name" and "*name" segments, in path
  // order. Routes through the same tree node may name a segment differently
  // ("/zones/:id" beside "/zones/:zone_id/nodes/:node_id"); each reads its own.
  std::vector<std::string> param_names;

  // `head` holds copies taken from `chain`, so this must run again after a change to the chain, as
  // Use and Handle do.
  void CollectHeadChecks() { head = HeadChecksOf(chain); }
};

struct Node {
  std::unordered_map<std::string, std::unique_ptr<Node>> statics;
  std::unique_ptr<Node> param;     // a ":name" segment, whatever the name
  std::unique_ptr<Node> wildcard;  // a final "*name"
  // Empty on a node that is only a step towards longer paths: registering "/a/b" alone creates a
  // node for "a" without methods, and "/a" then counts as not found.
  std::vector<Route> methods;
};
}  // namespace

struct Router::Impl {
  HandlersChain global;
  Node root;
  HandlerFunc no_route, no_method;  // answers of a missing route / method, when set
  bool strip_trailing_slash = false;

  // With StripTrailingSlash: "/a/b/" is routed as "/a/b" ("/" stays).
  void Normalise(std::string& path) const {
    // Removes one slash only. SplitPath ignores trailing slashes anyway, so the visible effect is
    // on the path that handlers read.
    if (strip_trailing_slash && path.size() > 1 && path.back() == '/') path.pop_back();
  }

  // The route of the request (HEAD falls back to GET); nullptr when none.
  // `found` tells whether the path matched at all.
  const Route* Find(Request& req, bool* found) const {
    // The segments are views into req.path, which must not change until matching is done; the
    // parameters are stored as strings of their own.
    std::vector<std::string_view> segs = SplitPath(req.path);
    req.params.clear();
    const Node* n = Match(&root, segs, 0, req.params);
    *found = n != nullptr;
    if (!n) return nullptr;
    const Route* route = nullptr;
    // Handle keeps one route per method in a node, so at most one entry fits.
    for (const auto& r : n->methods)
      if (r.method == req.method) route = &r;
    if (!route && req.method == "HEAD")
      for (const auto& r : n->methods)
        if (r.method == "GET") route = &r;
    if (route) NameParams(*route, req.params);
    // The result points into the tree, and nothing here locks it. Handle and Use can move or
    // change routes, so registration must not run while requests are served.
    return route;
  }

  // Matching collects the parameter values in path order; the route found
  // gives them its names (every route of a node has as many as it has values).
  static void NameParams(const Route& r, std::vector<std::pair<std::string, std::string>>& params) {
    for (size_t i = 0; i < params.size() && i < r.param_names.size(); ++i) params[i].first = r.param_names[i];
  }

  // Tries the static segment, then the parameter, then the wildcard, and backs out of a branch
  // that leads nowhere. With "/a/b/c" and "/a/:x/d", the path "/a/b/d" enters "b", fails there and
  // matches through ":x" with the value "b". The method plays no part: the first node with any
  // route wins.
  const Node* Match(const Node* n, const std::vector<std::string_view>& segs, size_t i,
                    std::vector<std::pair<std::string, std::string>>& params) const {
    if (i == segs.size()) {
      if (!n->methods.empty()) return n;
      return nullptr;
    }
    // Static segments are compared as received, with case and without percent decoding.
    auto it = n->statics.find(std::string(segs[i]));
    if (it != n->statics.end()) {
      if (const Node* r = Match(it->second.get(), segs, i + 1, params)) return r;
    }
    if (n->param) {
      // Decoded after the split, so "a%2Fb" is one segment with the value "a/b"; a '+' stays a
      // '+'. The name is empty until NameParams fills it in.
      params.emplace_back(std::string(), UrlDecode(segs[i], false));
      if (const Node* r = Match(n->param.get(), segs, i + 1, params)) return r;
      // Drops the value of the failed branch; left in place, it would shift the later values
      // against the route's names.
      params.pop_back();
    }
    if (n->wildcard && !n->wildcard->methods.empty()) {
      std::string rest;
      for (size_t k = i; k < segs.size(); ++k) {
        rest += '/';
        rest += UrlDecode(segs[k], false);
      }
      params.emplace_back(std::string(), std::move(rest));
      return n->wildcard.get();
    }
    return nullptr;
  }
};

Router::Router() : impl_(std::make_unique<Impl>()) {}
Router::~Router() = default;
// A move hands over the routing tree, but groups made earlier keep pointing to the old Router
// object, so make groups after the move.
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

void Router::NoRoute(HandlerFunc h) { impl_->no_route = std::move(h); }
void Router::NoMethod(HandlerFunc h) { impl_->no_method = std::move(h); }

void Router::StripTrailingSlash(bool on) { impl_->strip_trailing_slash = on; }

void Router::Use(HandlerFunc mw) {
  impl_->global.push_back(std::move(mw));
  // Earlier routes get the middleware too, so the order of calls does not matter.
  std::vector<Node*> stack{&impl_->root};
  while (!stack.empty()) {
    Node* n = stack.back();
    stack.pop_back();
    for (auto& route : n->methods) {
      // Inserts behind the earlier global middleware and before the route's own handlers. With A
      // already global and a chain A, h, adding B makes the size 2, so B goes to index 1: A, B, h.
      route.chain.insert(route.chain.begin() + static_cast<long>(impl_->global.size() - 1), impl_->global.back());
      route.CollectHeadChecks();
    }
    for (auto& [k, c] : n->statics) stack.push_back(c.get());
    if (n->param) stack.push_back(n->param.get());
    if (n->wildcard) stack.push_back(n->wildcard.get());
  }
}

RouterGroup Router::Group(std::string_view prefix, HandlersChain mws) {
  return RouterGroup(this, std::string(prefix), std::move(mws));
}

void Router::Handle(std::string_view method, std::string_view path, HandlersChain handlers, RouteOptions o) {
  Node* n = &impl_->root;
  std::vector<std::string> names;
  for (std::string_view seg : SplitPath(path)) {
    if (seg[0] == ':') {
      if (!n->param) n->param = std::make_unique<Node>();
      names.emplace_back(seg.substr(1));
      n = n->param.get();
    } else if (seg[0] == '*') {
      if (!n->wildcard) n->wildcard = std::make_unique<Node>();
      names.emplace_back(seg.substr(1));
      n = n->wildcard.get();
      // A wildcard takes the rest of the path, so pattern segments after it are ignored.
      break;
    } else {
      auto& c = n->statics[std::string(seg)];
      if (!c) c = std::make_unique<Node>();
      n = c.get();
    }
  }
  Route route{std::string(method), impl_->global, {}, o.max_body_bytes, std::move(names)};
  route.chain.insert(route.chain.end(), handlers.begin(), handlers.end());
  route.CollectHeadChecks();
  // Registering the same method on the same node replaces the earlier route, even when the
  // parameter names differ.
  for (auto& r : n->methods) {
    if (r.method == method) {
      r = std::move(route);
      return;
    }
  }
  n->methods.push_back(std::move(route));
}

Router::HeadInfo Router::Head(const Request& req) const {
  Request probe;  // matching fills in parameters; the request itself stays as it is
  probe.method = req.method;
  probe.path = req.path;
  impl_->Normalise(probe.path);
  bool found = false;
  const Route* r = impl_->Find(probe, &found);
  // Without a route the global middleware still meets the request.
  if (!r) return {0, !HeadChecksOf(impl_->global).empty()};
  return {r->max_body_bytes, !r->head.empty()};
}

// True means the request may go on to Serve; false means `rsp` already holds the final answer.
// Only the checks run here, ahead of ordinary middleware that stands before them in the chain, so
// a check must not rely on what that middleware does. Recovery is not among them either: an
// exception from a check reaches the caller.
bool Router::CheckHead(Request& req, Response& rsp) const {
  impl_->Normalise(req.path);
  bool found = false;
  const Route* r = impl_->Find(req, &found);
  HandlersChain global;
  const HandlersChain* checks = r ? &r->head : nullptr;
  if (!r) {
    global = HeadChecksOf(impl_->global);
    checks = &global;
  }
  if (checks->empty()) return true;
  Context c(req, rsp, checks);
  c.Next();
  req.head_checked = true;
  // This context ends with the function and Serve builds a new one, so the values the checks
  // stored travel in the request.
  req.head_values = c.TakeValues();
  if (c.Written()) return false;
  if (c.IsAborted()) {  // stopped without an answer: as in the chain, 200 and no body
    rsp.status = 200;
    return false;
  }
  // Fields a check set for the answer (a renewed token) go on to it.
  req.head_answer_headers = std::move(rsp.headers);
  return true;
}

void Router::Serve(Request& req, Response& rsp) const {
  impl_->Normalise(req.path);
  bool found = false;
  const Route* r = impl_->Find(req, &found);
  const HandlersChain* chain = r ? &r->chain : nullptr;
  HandlersChain fallback;
  if (!chain) {
    int status = found ? 405 : 404;
    // Starting from the global middleware lets it see requests without a route too; the handler
    // that answers 404 or 405 comes last.
    fallback = impl_->global;
    const HandlerFunc& own = found ? impl_->no_method : impl_->no_route;
    if (own) {
      fallback.push_back(own);
    } else {
      fallback.push_back([status](Context& c) {
        c.Text(status, status == 404 ? "404 page not found" : "405 method not allowed");
      });
    }
    chain = &fallback;
  }
  // Copied before the chain runs, so a later handler can still replace them with Set. Add keeps
  // several fields of the same name.
  if (req.head_checked)
    for (auto& [k, v] : req.head_answer_headers.All()) rsp.headers.Add(k, v);
  Context c(req, rsp, chain);
  c.Next();
  if (!c.Written()) rsp.status = 200;  // a handler that wrote nothing answers 200 with no body
}

RouterGroup RouterGroup::Group(std::string_view prefix, HandlersChain mws) const {
  // Works on a copy, so the parent and sibling groups keep their own lists. Outer middleware comes
  // first, and the prefixes are simply joined: "/api" and "v1" would give "/apiv1", so the inner
  // one needs its own slash.
  HandlersChain all = middlewares_;
  all.insert(all.end(), mws.begin(), mws.end());
  return RouterGroup(router_, prefix_ + std::string(prefix), std::move(all));
}

void RouterGroup::Handle(std::string_view method, std::string_view path, HandlersChain handlers,
                         RouteOptions o) const {
  HandlersChain all = middlewares_;
  all.insert(all.end(), handlers.begin(), handlers.end());
  router_->Handle(method, prefix_ + std::string(path), std::move(all), o);
}

// ---------------------------------------------------------------- middleware

HandlerFunc HeadCheck(HandlerFunc check) { return HeadStage{std::move(check)}; }

HandlerFunc Recovery(std::string body) { return Recovery(std::move(body), "text/plain; charset=utf-8"); }

HandlerFunc Recovery(std::string body, std::string content_type) {
  return [body = std::move(body), content_type = std::move(content_type)](Context& c) {
    try {
      c.Next();
    } catch (const std::exception& e) {
      TLOG_ERROR << "[recovery] " << c.req.method << " " << c.req.path << " failed: " << e.what();
      // An answer already written before the exception is kept. Abort then keeps the enclosing
      // Next loop from running the remaining handlers. Only handlers after this one in the chain
      // are covered.
      if (!c.Written()) c.Text(500, body, content_type);
      c.Abort();
    } catch (...) {
      TLOG_ERROR << "[recovery] " << c.req.method << " " << c.req.path << " failed: unknown exception";
      if (!c.Written()) c.Text(500, body, content_type);
      c.Abort();
    }
  };
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  // Time depends only on the length of `b` (the secret's length is not hidden).
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  // Differences are gathered over the full length instead of returning at the first, which would
  // make the time show where it lies. Missing characters of `a` count as 0, so the length flag is
  // needed: "x" against "x" plus a zero byte would otherwise compare equal.
  for (size_t i = 0; i < b.size(); ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ static_cast<unsigned char>(b[i]));
  }
  return diff == 0;
}

HandlerFunc RequireServiceKey(std::string key) {
  return RequireServiceKey(std::move(key), R"({"errno":101,"errmsg":"unauthorized"})");
}

HandlerFunc RequireServiceKey(std::string key, std::string refusal_json) {
  // One flag for the process, so the message is logged once however many routes are guarded. It is
  // raised only when a key is empty, because && skips the exchange otherwise.
  static std::atomic<bool> told{false};
  if (key.empty() && !told.exchange(true))
    TLOG_ERROR << "[rpc] service_key is empty: calls to the service-only routes are refused";
  return HeadCheck([key = std::move(key), refusal_json = std::move(refusal_json)](Context& c) {
    // The test for an empty key is essential: two empty strings compare equal, so a request with
    // an empty header value would pass. As a HeadCheck, the refusal can be given before the body
    // is read.
    if (key.empty() || !ConstantTimeEquals(c.req.Header(kServiceKeyHeader), key)) {
      c.Json(401, refusal_json);
      c.Abort();
    }
  });
}

}  // namespace tarni::utils::http
