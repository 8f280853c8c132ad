#pragma once
// The one order-key rule of the consoles' lists. A list names the columns it
// may be ordered by and the expression that orders it by name; a request's
// keys are checked against that whitelist and turned into SQL built only from
// the whitelist's own texts, never from the request. The console handlers call
// Validate before any repository so that an unknown key is refused (400/107),
// and the repositories build their ORDER BY with the same rule.
//
//   key            orders by
//   "...name..."   the list's name expression (GBK), "-" first: descending
//   "-col"         col descending (col in the whitelist)
//   "col"          col ascending
//   "col desc"     col with that direction
#include <string>
#include <string_view>
#include <vector>

#include "utils/utils/status/status.h"

namespace tarni::admin {

// Code of a refused order key (the consoles' invalid-parameter code).
inline constexpr int kInvalidOrderKeyCode = 107;

struct OrderRule {
  std::vector<std::string> columns;  // what a key may name (code-side texts)
  std::string name_column;           // converted to GBK for keys holding name_key; empty: none
  std::string prefix;                // put before a column in the SQL ("package.")
  std::string name_key = "name";     // the text that makes a key a name key
  // A unique column ("package.id") that orders rows tied on every key, so
  // that consecutive pages neither repeat nor skip one of them; empty: none.
  std::string tie;
};

// A key matched exactly that orders by a fixed term ("-members_num" by
// "u.members_cnt DESC").
struct SpecialKey {
  std::string key, term;
};

// The " ORDER BY ..." text for the keys ("" for none), or kInvalidArgument
// (code 107) naming the first key that is not allowed.
utils::Result<std::string> BuildOrderBy(const OrderRule& rule, const std::vector<std::string>& keys);
// `terms` (joined with ",") and then the rule's tie column, in the last
// term's direction: a key's index holds the primary key after the key, so an
// index that serves the keys still serves the order. No terms, no tie column
// or the tie column already a term: `terms` as they are.
std::string WithTie(const OrderRule& rule, std::string terms);

utils::Status ValidateOrderKeys(const OrderRule& rule, const std::vector<std::string>& keys);

// The ORDER BY terms of the keys, joined with ",", for repositories called
// directly: special keys first (exact match), then the rule; a key the rule
// refuses is skipped. Each term is put after `term_prefix` ("role_id asc,").
std::string OrderTermsSkipping(const OrderRule& rule, const std::vector<std::string>& keys,
                               const std::vector<SpecialKey>& special = {}, const std::string& term_prefix = {});

}  // namespace tarni::admin
