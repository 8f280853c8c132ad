#pragma once
// The failed sign-in counter of one identity (tm_lec_<account>, 300 s), on
// which the web sign-in and the company administrators' sign-in both count.
// One Redis script counts and, for a counter that has no lifetime yet, sets
// it, so parallel attempts each get a count of their own and the window of
// 300 s is never stretched by later counts.
#include <string>

#include "manager/models/records.h"
#include "utils/utils/status/status.h"

namespace tarni::manager::app {

// The counter's identity: the account of the user the attempt names (his
// e-mail when he has none), so his account and his e-mail count on one
// counter; for a name that no user has, the account given, else the e-mail.
std::string SignInIdentity(const UserInfoEx* user, const std::string& account, const std::string& email);

// Counts one attempt and gives the count, this one included; the Redis
// error (logged) when it could not count.
utils::Result<long long> CountSignIn(const std::string& identity);
// Takes back the count of an attempt that proved its password (the counter
// never goes below 0 and is never made by this).
void UncountSignIn(const std::string& identity);
// Forgets the counter (a successful sign-in, a sign-out).
void ForgetSignIns(const std::string& identity);

}  // namespace tarni::manager::app
