#pragma once
// The failed-sign-in record of a company administrator: Redis key "tm_lec"
// followed by the user's id, the JSON of the manager's last wrong-password
// refusal ({"errno": 202, "err_cnt": n}, with "errmsg" when the manager gave
// one), 300 s from the last wrong password. Once its err_cnt is above 2 a
// sign-in needs the captcha.
//
// Each attempt that the record lets through without the captcha takes one
// count in the record before its password goes to the manager, tested and
// taken by one Redis script, so attempts that arrive together cannot all
// pass below the limit: at most three passwords reach the manager before
// the captcha is asked. An attempt that does not end in a wrong password
// gives its count back; a wrong password stores the manager's refusal with
// the larger of the manager's count and the record's.
#include <nlohmann/json.hpp>
#include <string>

#include "utils/utils/status/status.h"

namespace tarni::company::api {

std::string FailedSignInKey(const std::string& user_id);

// True when the attempt took a count and goes on without the captcha; false
// when the record asks for the captcha (nothing taken). The Redis error
// (logged) when the record could not be tested.
utils::Result<bool> TakeSignInCount(const std::string& user_id);
// Gives back the count of an attempt that did not end in a wrong password
// (never below 0; a record that held only such counts goes). A failure is
// logged: the record then ages out.
void ReturnSignInCount(const std::string& user_id);
// Stores the manager's wrong-password refusal, its err_cnt raised to the
// record's count when that is larger, for 300 s from now.
utils::Status StoreWrongPassword(const std::string& user_id, const nlohmann::json& refusal);
// Deletes the record (a successful sign-in); a failure is logged.
void ForgetFailedSignIns(const std::string& user_id);

}  // namespace tarni::company::api
