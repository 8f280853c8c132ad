/*
 * Turns order keys into SQL order terms, one key at a time through Term, and also defines the
 * not-found error and its test. BuildOrderBy stops at the first refused key and passes the joined
 * terms through WithTie, and ValidateOrderKeys runs that same path. OrderTermsSkipping drops
 * refused keys instead and adds neither the tie column nor the ORDER BY words. No state is kept
 * between calls.
 */
#include "admin_common/domain/repos/order.h"

#include <algorithm>
#include <cctype>

#include "admin_common/domain/repos/repo_interfaces.h"

namespace tarni::admin {

Error ErrNotFound() { return Error::NotFound("not found", kNotFoundCode); }
// Kind, code and message must all match, so the text here has to change together with the one in
// ErrNotFound.
bool IsNotFound(const Error& e) { return e.Is(ErrorKind::kNotFound) && e.code == kNotFoundCode && e.message == "not found"; }

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // The lambda takes unsigned char because std::tolower is undefined for negative char values.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool IsIdentifier(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c) || c == '_'; });
}

Error Refused(std::string_view key) {
  return Error::Invalid("invalid order key: " + std::string(key), kInvalidOrderKeyCode);
}

// The SQL term of one key, or an error. Every text of the result comes from
// the rule, never from the key.
utils::Result<std::string> Term(const OrderRule& rule, std::string_view key) {
  bool desc = false;
  std::string_view rest = key;
  if (!rest.empty() && rest.front() == '-') {
    desc = true;
    rest.remove_prefix(1);
  }
  // An optional " asc" / " desc" after the column.
  std::string_view col = rest;
  // Only the first space splits, so "size DESC" passes in any case, while "size  desc" (two
  // spaces) or a trailing space leaves a direction that matches neither word and is refused.
  if (auto sp = rest.find(' '); sp != std::string_view::npos) {
    col = rest.substr(0, sp);
    std::string dir = Lower(rest.substr(sp + 1));
    if (dir == "desc") {
      desc = true;
    } else if (dir != "asc") {
      return Refused(key);
    }
  }
  if (col.empty()) return Refused(key);
  auto it = std::find(rule.columns.begin(), rule.columns.end(), col);
  // Tested before the whitelist result is used, so "company_name" is accepted without being in
  // columns. With no name_column, such a key must be whitelisted like any other.
  if (col.find(rule.name_key) != std::string_view::npos && !rule.name_column.empty()) {
    // Keys about names ("name", "-name", "company_name") sort by the list's
    // name column in GBK order; the key itself must be a plain identifier.
    if (!IsIdentifier(col)) return Refused(key);
    return "CONVERT(" + rule.name_column + " using gbk)" + (desc ? " DESC" : " ASC");
  }
  if (it == rule.columns.end()) return Refused(key);
  return rule.prefix + *it + (desc ? " DESC" : " ASC");
}

}  // namespace

utils::Result<std::string> BuildOrderBy(const OrderRule& rule, const std::vector<std::string>& keys) {
  std::string terms;
  for (const std::string& k : keys) {
    auto t = Term(rule, k);
    if (!t.ok()) return t.error();
    if (!terms.empty()) terms += ",";
    terms += *t;
  }
  terms = WithTie(rule, std::move(terms));
  return terms.empty() ? terms : " ORDER BY " + terms;
}

std::string WithTie(const OrderRule& rule, std::string terms) {
  if (terms.empty() || rule.tie.empty()) return terms;
  auto ends_with = [](std::string_view s, std::string_view end) {
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
  };
  std::string_view rest = terms;
  // Compares whole comma-separated terms, so a tie of "p.id" is not mistaken for "p.id2 ASC". This
  // relies on no term holding a comma of its own.
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    std::string_view term = rest.substr(0, comma);
    while (!term.empty() && term.front() == ' ') term.remove_prefix(1);
    if (term == rule.tie || Lower(term) == Lower(rule.tie + " asc") || Lower(term) == Lower(rule.tie + " desc"))
      return terms;
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
  }
  // With tie "p.id", "p.size DESC" becomes "p.size DESC,p.id DESC"; a last term without a
  // direction gets ASC.
  const bool desc = ends_with(Lower(terms), " desc");
  return terms + "," + rule.tie + (desc ? " DESC" : " ASC");
}

std::string OrderTermsSkipping(const OrderRule& rule, const std::vector<std::string>& keys,
                               const std::vector<SpecialKey>& special, const std::string& term_prefix) {
  std::string out;
  for (const std::string& k : keys) {
    std::string term;
    auto sp = std::find_if(special.begin(), special.end(), [&](const SpecialKey& s) { return s.key == k; });
    // A special term is used verbatim and bypasses the rule, so its key need not be one Term would
    // accept.
    if (sp != special.end()) {
      term = sp->term;
    } else {
      auto t = Term(rule, k);
      if (!t.ok()) continue;  // a key naming no column of the list is skipped
      term = std::move(*t);
    }
    if (!out.empty()) out += ",";
    // The prefix is repeated for each term, and is absent from the result when no key yields one.
    out += term_prefix + term;
  }
  return out;
}

utils::Status ValidateOrderKeys(const OrderRule& rule, const std::vector<std::string>& keys) {
  auto r = BuildOrderBy(rule, keys);
  if (!r.ok()) return r.error();
  return {};
}

}  // namespace tarni::admin
