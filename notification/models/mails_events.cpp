// Package-event mails: the mail to each user of the event, the copy to
// each e-mail monitor, and the dispatch over users and methods.
#include <array>
#include <cstdio>

#include "notification/models/mails.h"
#include "notification/models/texts.h"
#include "utils/utils/log/log.h"

namespace tarni::notification::models {

namespace {
using utils::Error;

// How much a mail shows. kOffline has one time and no package data; kSingle adds the package data
// and the button fields; kTwo has the package data with a start and a finish time.
enum class Layout { kOffline, kSingle, kTwo };

// One event type with its template file and the label of its first time, in LangIndex order.
struct EventKind {
  const char* type;
  Layout layout;
  const char* file;
  std::array<const char*, 3> label;  // time label en, zh-cn, zh-tw
};

// An event missing here is refused by both builders. A new row alone is not enough: UserSentence,
// CopySentence, TimesOf and ErrorOf end in a default branch, so a type they do not test for would
// silently take another event's text or record.
const EventKind kKinds[] = {
    {"account_kickout", Layout::kOffline, "table1.html", {"Offline time", "下线时间", "下線時間"}},
    {"new", Layout::kSingle, "table4.html", {"Sending time", "发件时间", "發件時間"}},
    {"transfer_error", Layout::kSingle, "table4.html", {"Abnormal time", "异常时间", "異常時間"}},
    {"failed_archive", Layout::kSingle, "table4.html", {"Abnormal time", "异常时间", "異常時間"}},
    {"failed_retrieve", Layout::kSingle, "table4.html", {"Abnormal time", "异常时间", "異常時間"}},
    {"start_downloading", Layout::kSingle, "table4.html", {"Starting time", "开始时间", "開始時間"}},
    {"upload_pkg_delete", Layout::kSingle, "table4.html", {"Deletion time", "删除时间", "刪除時間"}},
    {"download_pkg_delete", Layout::kSingle, "table4.html", {"Deletion time", "删除时间", "刪除時間"}},
    {"finish_own_upload", Layout::kTwo, "table5.html", {"Start time", "开始时间", "開始時間"}},
    {"finish_archive", Layout::kTwo, "table5.html", {"Start time", "开始时间", "開始時間"}},
    {"finish_own_download", Layout::kTwo, "table5.html", {"Start time", "开始时间", "開始時間"}},
    {"finish_downloading", Layout::kTwo, "table5.html", {"Start time", "开始时间", "開始時間"}},
};

// The result points into the static table and needs no release. nullptr means an unknown type,
// which callers must check before using the layout.
const EventKind* FindKind(const std::string& t) {
  for (const auto& k : kKinds)
    if (t == k.type) return &k;
  return nullptr;
}

// Index into the language arrays, or -1 for anything but the three exact codes. The builders
// refuse -1 before building texts.
int LangIndex(const std::string& l) { return l == "en" ? 0 : l == "zh-cn" ? 1 : l == "zh-tw" ? 2 : -1; }

// A lasting empty string for the accessors below, which return references; a temporary in its
// place would dangle.
const std::string kNone;
// A member the event leaves out reads as its empty value.
template <class T>
const T& Or(const std::optional<T>& v) {
  // One empty object per type T, living until the program ends. When the member is present, the
  // reference points into the event instead, so the event must outlive it.
  static const T kEmpty{};
  return v ? *v : kEmpty;
}
const Package& Pkg(const Event& ev) { return Or(ev.package); }
// Two levels may be absent, the package and its sender; either one missing reads as an empty name.
const std::string& SenderName(const Event& ev) { return Pkg(ev).sender ? Pkg(ev).sender->user.name : kNone; }
const std::string& SenderId(const Event& ev) { return Pkg(ev).sender ? Pkg(ev).sender->user.id : kNone; }
const std::string& NameOf(const std::optional<UserInfo>& u) { return u ? u->name : kNone; }
const std::string& IdOf(const std::optional<UserInfo>& u) { return u ? u->id : kNone; }
// An absent flag counts as 0, and values other than 1 count as not set.
bool Is1(const std::optional<int64_t>& v) { return v.value_or(0) == 1; }

// The record of the two-time events that carries their times.
const TransferState& TimesOf(const Event& ev) {
  // Meant for the kTwo layout, whose four types are covered by three tests and the final default.
  // A missing record gives default times rather than an error.
  if (ev.ev_type == "finish_own_upload") return Or(ev.finish_own_upload);
  if (ev.ev_type == "finish_archive") return Or(ev.finish_archive);
  if (ev.ev_type == "finish_own_download") return Or(ev.finish_own_download);
  return Or(ev.finish_downloading);
}

const TransferError& ErrorOf(const Event& ev) {
  if (ev.ev_type == "failed_archive") return Or(ev.failed_archive);
  if (ev.ev_type == "failed_retrieve") return Or(ev.failed_retrieve);
  return Or(ev.transfer_error);
}

// Reason and code pieces of the error sentences (shared by both voices).
std::string ErrorTail(const Event& ev, int li, bool copy) {
  const TransferError& e = ErrorOf(ev);
  // Index 0 stands for a code without a known reason; the sentence then leaves the reason out but
  // still gives the code.
  const int idx = ReasonIndex(e.err_no);
  // Read even when idx is 0, so each language's list needs entries 0 to 6, the full range of
  // ReasonIndex.
  const std::string reason = SharedTexts().transferErrorReasonStringsLanaugeMap.at(li == 0 ? "en" : li == 1 ? "zh-cn" : "zh-tw")[idx];
  const bool transfer = ev.ev_type == "transfer_error";
  const std::string code = std::to_string(e.err_no);
  // Code 13 has index 2 and gives "Because of ", the reason at 2, then ". Error code: 13". Code 99
  // has index 0 and gives just "Error code: 99".
  if (li == 0) return (idx ? "Because of " + reason + ". " : "") + "Error code: " + code;
  // Without a reason, a transfer error is still called a transfer fault, while failed archive and
  // retrieve events get the general wording.
  if (li == 1) return (idx ? "由于" + reason + "发生传输异常! " : transfer ? "发生传输异常! " : "发生异常! ") + "错误码: " + code;
  // The copy of a transfer error reads without the word for "reason".
  const std::string with_reason = copy && transfer ? "由於" + reason + "發生傳輸異常! " : "由於" + reason + "原因發生傳輸異常! ";
  return (idx ? with_reason : "發生傳輸異常! ") + "錯誤碼: " + code;
}

// Builds the lead and lets ErrorTail finish it. A null user selects the wording addressed to the
// user; otherwise the pointer supplies the name for the monitor's third-person copy.
std::string ErrorSentence(const Event& ev, int li, const std::string& title, const std::string* user) {
  const TransferError& e = ErrorOf(ev);
  std::string lead;
  const bool copy = user != nullptr;
  const std::string u = copy ? *user : "";
  if (ev.ev_type == "transfer_error") {
    static const std::array<std::array<const char*, 2>, 3> own = {{{"The file ", "An abnormality has occurred in the file you received "},
                                                                   {"您发送的包裹 ", "您接收的包裹 "},
                                                                   {"您發送的包裹 ", "您接收的包裹 "}}};
    // 1 selects the sending texts and 2 the receiving ones, shifted to 0 and 1 for the arrays.
    // With another value the lead stays empty and the sentence is the tail alone.
    if (e.operation == 1 || e.operation == 2) {
      const int op = static_cast<int>(e.operation) - 1;
      if (!copy) {
        // The English sending text continues after the title, so it is put together here: title A
        // gives "The file A you sent is abnormal! ". The other variants take a prefix from the
        // table.
        if (li == 0) lead = op == 0 ? "The file " + title + " you sent is abnormal! " : own[0][1] + title + "! ";
        else lead = own[li][op] + title + " ";
      } else {
        static const std::array<std::array<const char*, 2>, 3> cp = {{{" Send File ", " Receive file "},
                                                                      {" 发送包裹 ", " 接收包裹 "},
                                                                      {" 發送包裹 ", " 接收包裹 "}}};
        // For user Ann, operation 1 and title A in English the lead is "Ann Send File A, an
        // exception occurred! ".
        lead = u + cp[li][op] + title + (li == 0 ? ", an exception occurred! " : " ");
      }
    }
  } else {
    // Just failed_archive and failed_retrieve reach this branch, so false means retrieve.
    const bool archive = ev.ev_type == "failed_archive";
    if (!copy) {
      if (li == 0) lead = "The package " + title + (archive ? " you archived is abnormal! " : " you retrieved is abnormal! ");
      else if (li == 1) lead = (archive ? "您存档的包裹 " : "您检索的包裹 ") + title + " ";
      else lead = (archive ? "您存檔的包裹 " : "您檢索的包裹 ") + title + " ";
    } else {
      if (li == 0) lead = u + (archive ? " Archive File " : " Retrieve File ") + title + ", an exception occurred! ";
      else if (li == 1) lead = u + (archive ? "存档包裹 " : "检索包裹 ") + title + " ";
      else lead = u + (archive ? "存檔包裹 " : "檢索包裹 ") + title + " ";
    }
  }
  return lead + ErrorTail(ev, li, copy);
}

std::string Fmt(const char* f, const std::string& a, const std::string& b = "", const std::string& c = "",
                const std::string& d = "") {
  // Fills the "%s" places in order.
  const std::string args[] = {a, b, c, d};
  std::string o;
  int n = 0;
  for (const char* p = f; *p; ++p) {
    // Looking at p[1] stays in bounds because p[0] is not the terminator. Inserted text is not
    // scanned again, so a title containing "%s" appears as written. Places without an argument
    // become empty, and a fifth "%s" would be copied literally.
    if (p[0] == '%' && p[1] == 's' && n < 4) {
      o += args[n++];
      // Steps over the 's'; the loop's own increment steps over the '%'.
      ++p;
    } else {
      o += *p;
    }
  }
  return o;
}

// The user's own sentence.
std::string UserSentence(const Event& ev, int li) {
  // InitEventNofity uses the result as both subject and content. It needs li in 0..2 and a type
  // from kKinds, since whatever matches no branch gets the finish_downloading sentence at the end.
  const std::string& t = Pkg(ev).title;
  const std::string& sender = SenderName(ev);
  const std::string& y = ev.ev_type;
  if (y == "account_kickout") {
    static const std::array<const char*, 3> s = {"Your account was forced offline!", "您的账号被强制下线!", "您的賬號被強制下線!"};
    return s[li];
  }
  if (y == "new") {
    if (li == 0) return Fmt("%s Package Transfer Completed.", t);
    return (li == 1 ? "您收到一份来自 " : "您收到一份來自 ") + sender + " 的新包裹 " + t + ".";
  }
  if (y == "start_downloading") {
    // The reader comes from the event's own record, not from the user being notified, who is
    // addressed as the package's owner.
    const std::string& reader = Or(ev.start_downloading).user.name;
    if (li == 0) return Fmt("%s started to download your package %s.", reader, t);
    if (li == 1) return "您发送的包裹 " + t + "，收件人 " + reader + " 开始下载.";
    return "你發送的包裹 " + t + "，收件人 " + reader + " 開始下載.";
  }
  if (y == "transfer_error" || y == "failed_archive" || y == "failed_retrieve") return ErrorSentence(ev, li, t, nullptr);
  if (y == "upload_pkg_delete") {
    const DeleteReason& d = Or(ev.upload_pkg_delete);
    // Order matters: expiry is tested before the administrator flag, and both before deleted_by.
    // An event with both flags set is thus reported as expired.
    if (Is1(d.expired)) {
      static const std::array<const char*, 3> s = {"Your package %s has been expired and deleted",
                                                   "您发送的包裹%s, 已经过期被删除.", "你發送的包裹%s, 已經過期被刪除。"};
      return Fmt(s[li], t);
    }
    if (Is1(d.admin)) {
      if (li == 0) return Fmt("Your package %s has been deleted by system administrator", t);
      return (li == 1 ? "您发送的包裹" : "你發送的包裹") + t + (li == 1 ? "，已被系统管理员删除。" : "，已被系統管理員刪除。");
    }
    // Compared by id, not by name. Two missing ids both read as empty and therefore count as
    // equal.
    if (IdOf(d.deleted_by) == SenderId(ev)) return "";
    if (li == 0) return Fmt("Your package %s has been deleted by workspace administrator", t);
    return (li == 1 ? "您发送的包裹" : "你發送的包裹") + t + (li == 1 ? "，已被工作区管理员删除。" : "，已被工作區管理員刪除。");
  }
  if (y == "download_pkg_delete") {
    const DeleteReason& d = Or(ev.download_pkg_delete);
    // A recipient-side deletion takes precedence over deleted_by. It is recognised by a non-empty
    // name, so an entry with an id but no name falls back to deleted_by. Name and id are picked by
    // the same test and so describe one person.
    const bool by_recv = !NameOf(d.recv_deleted_by).empty();
    const std::string& deleter_name = by_recv ? NameOf(d.recv_deleted_by) : NameOf(d.deleted_by);
    const std::string& deleter_id = by_recv ? IdOf(d.recv_deleted_by) : IdOf(d.deleted_by);
    if (Is1(d.expired)) {
      if (li == 0) return Fmt("The package %s from %s has been expired and deleted.", t, sender);
      if (li == 1) return Fmt("来自%s的包裹%s, 已经过期被删除.", sender, t);
      return "来自 " + sender + "的包裹 " + t + " 已經過期被刪除。";
    }
    if (Is1(d.admin)) {
      if (li == 0) return Fmt("The package %s from %s has been deleted by system administrator.", t, sender);
      if (li == 1) return "来自 " + sender + " 的包裹 " + t + "，已被系统管理员删除。";
      return "来自 " + sender + "的包裹 " + t + " 已被系統管理員刪除。";
    }
    // Has to precede the id comparison: with no deleter and no sender both ids would be empty and
    // match, giving a sentence with a blank name.
    if (NameOf(d.recv_deleted_by).empty() && NameOf(d.deleted_by).empty()) return "";
    // The deleter is named if the ids show it is the package's sender; otherwise the text speaks
    // of the workspace administrator.
    if (deleter_id == SenderId(ev)) {
      if (li == 0) return Fmt("The package %s from %s has been deleted by %s.", t, sender, deleter_name);
      if (li == 1) return "来自 " + sender + " 的包裹 " + t + "，已被" + deleter_name + "删除。";
      return "来自 " + sender + "的包裹 " + t + "，已被" + deleter_name + "刪除。";
    }
    if (li == 0) return Fmt("The package %s from %s has been deleted by workspace administrator.", t, sender);
    if (li == 1) return "来自 " + sender + " 的包裹 " + t + "，已被工作区管理员删除。";
    return "来自 " + sender + "的包裹 " + t + "，已被工作區管理員刪除。";
  }
  if (y == "finish_own_upload") {
    if (li == 0) return Fmt("Your package %s has been uploaded completely.", t);
    return (li == 1 ? "您发送的包裹 " : "您發送的包裹 ") + t + (li == 1 ? " 已经上传完成." : " 已經上傳完成.");
  }
  if (y == "finish_archive") {
    if (li == 0) return Fmt("Your package %s has been archived completely.", t);
    return (li == 1 ? "您上传的包裹 " : "您上傳的包裹 ") + t + (li == 1 ? " 已经存档完成." : " 已經存檔完成.");
  }
  if (y == "finish_own_download") {
    if (li == 0) return Fmt("The package %s from %s has been downloaded completely.", t, sender);
    return "您收到来自 " + sender + "的" + t + (li == 1 ? "包裹,已经下载完成." : "包裹,已經下載完成.");
  }
  // finish_downloading
  const std::string& reader = Or(ev.finish_downloading).user.name;
  if (li == 0) return Fmt("Your package %s has been transferred to %s.", t, reader);
  if (li == 1) return "您发送的包裹 " + t + ", 收件人 " + reader + " 已下载完成.";
  return "您發送的包裹 " + t + ", 收件人 " + reader + " 已經下載完成.";
}

// The monitor's third-person sentence about `user`.
std::string CopySentence(const Event& ev, int li, const std::string& user) {
  // Mirrors the branches of UserSentence, so a new event or a changed condition belongs in both.
  // account_kickout has no branch because InitToMonitor returns before calling this.
  const std::string& t = Pkg(ev).title;
  const std::string& sender = SenderName(ev);
  const std::string& y = ev.ev_type;
  if (y == "new") {
    // user is the person the original mail went to. With user Ann, title A and sender Bob this
    // reads "Ann has a new package A from Bob."
    if (li == 0) return Fmt("%s has a new package %s from %s.", user, t, sender);
    return user + (li == 1 ? " 收到一份来自 " : " 收到一份來自 ") + sender + " 的新包裹 " + t + ".";
  }
  if (y == "start_downloading") {
    // Names the reader from the event record; the user parameter plays no part in this sentence.
    const std::string& reader = Or(ev.start_downloading).user.name;
    if (li == 0) return Fmt("%s started to download the package %s from %s.", reader, t, sender);
    if (li == 1) return sender + "发送的包裹 " + t + "，收件人 " + reader + " 开始下载.";
    return sender + " 發送的包裹 " + t + "，收件人 " + reader + " 開始下載.";
  }
  if (y == "transfer_error" || y == "failed_archive" || y == "failed_retrieve") return ErrorSentence(ev, li, t, &user);
  if (y == "upload_pkg_delete") {
    const DeleteReason& d = Or(ev.upload_pkg_delete);
    // Holds the zh-tw piece for li 0 as well, which does no harm because the English branches
    // return before using it.
    const char* sent = li == 1 ? " 发送的包裹" : " 發送的包裹";
    if (Is1(d.expired)) {
      if (li == 0) return Fmt("The package %s from %s has been expired and deleted.", t, sender);
      return sender + sent + t + (li == 1 ? "，已经过期被删除。" : "，已經過期被刪除。");
    }
    if (Is1(d.admin)) {
      if (li == 0) return Fmt("The package %s from %s has been deleted by system administrator.", t, sender);
      return sender + sent + t + (li == 1 ? "，已被系统管理员删除。" : "，已被系統管理員刪除。");
    }
    if (IdOf(d.deleted_by) == SenderId(ev)) return "";
    if (li == 0) return Fmt("The package %s from %s has been deleted by workspace administrator.", t, sender);
    return sender + sent + t + (li == 1 ? "，已被工作区管理员删除。" : "，已被工作區管理員刪除。");
  }
  if (y == "download_pkg_delete") {
    const DeleteReason& d = Or(ev.download_pkg_delete);
    const bool by_recv = !NameOf(d.recv_deleted_by).empty();
    const std::string& deleter_name = by_recv ? NameOf(d.recv_deleted_by) : NameOf(d.deleted_by);
    const std::string& deleter_id = by_recv ? IdOf(d.recv_deleted_by) : IdOf(d.deleted_by);
    // Common start of the Chinese sentences. In this block the English case returns ahead of each
    // use.
    const std::string head = user + " 收到的来自 " + sender + (li == 1 ? " 的包裹 " : "的包裹 ") + t;
    if (Is1(d.expired)) {
      if (li == 0) return Fmt("The package %s to %s from %s has been expired and deleted.", t, user, sender);
      return head + (li == 1 ? "，已经过期被删除。" : "，已經過期被刪除。");
    }
    if (Is1(d.admin)) {
      if (li == 0) return Fmt("The package %s to %s from %s has been deleted by system administrator.", t, user, sender);
      return head + (li == 1 ? "，已被系统管理员删除。" : "，已被系統管理員刪除。");
    }
    if (NameOf(d.recv_deleted_by).empty() && NameOf(d.deleted_by).empty()) return "";
    // The same rule as in UserSentence, so both mails about one deletion agree on who is named.
    if (deleter_id == SenderId(ev)) {
      if (li == 0) return Fmt("The package %s to %s from %s has been deleted by %s.", t, user, sender, deleter_name);
      return head + "，已被" + deleter_name + (li == 1 ? "删除。" : "刪除。");
    }
    if (li == 0) return Fmt("The package %s to %s from %s has been deleted by workspace administrator", t, user, sender);
    return head + (li == 1 ? "，已被工作区管理员删除。" : "，已被工作區管理員刪除。");
  }
  if (y == "finish_own_upload") {
    if (li == 0) return Fmt("The package %s from %s has been uploaded completely.", t, sender);
    return sender + (li == 1 ? " 发送的包裹 " : " 發送的包裹 ") + t + (li == 1 ? " 已经上传完成." : " 已經上傳完成.");
  }
  if (y == "finish_archive") {
    if (li == 0) return Fmt("The package %s from %s has been archived completely.", t, sender);
    return sender + (li == 1 ? " 上传的包裹 " : " 上傳的包裹 ") + t + (li == 1 ? " 已经存档完成." : " 已經存檔完成.");
  }
  if (y == "finish_own_download") {
    // The third-person text has to say who downloaded, which the user's own sentence leaves out.
    const std::string& reader = Or(ev.finish_own_download).user.name;
    if (li == 0) return Fmt("The package %s from %s has been downloaded completely by %s.", t, sender, reader);
    return reader + " 收到来自 " + sender + " 的 " + t + (li == 1 ? " 包裹,已经下载完成." : " 包裹,已經下載完成.");
  }
  const std::string& reader = Or(ev.finish_downloading).user.name;
  if (li == 0) return Fmt("The package %s from %s has been transferred to %s.", t, sender, reader);
  return sender + (li == 1 ? " 发送的包裹 " : " 發送的包裹 ") + t + ", 收件人 " + reader +
         (li == 1 ? " 已下载完成." : " 已經下載完成.");
}

// The layout's record, for the user's mail or (copy) a monitor's.
Fields EventFields(const EventKind& k, const UserInfoPub& user, const Event& ev, int li, const std::string& greeted,
                   const std::string& sentence, bool copy) {
  // greeted is the addressee, the user or the monitor. Language, footnote and time zone are taken
  // from user in both cases, so a monitor reads the copy in the user's language and local time.
  static const std::array<const char*, 3> hello = {"Hello, ", "您好, ", "您好，"};
  const std::string zone = GetTimeZone(user.time_zone);
  Fields f{{"UiHello", hello[li] + greeted + ":"},
           {"UiContent", sentence},
           {"UISendTimeTD", k.label[li] + zone},
           {"UiNorvane", SharedTexts().Footnote(user.language)}};
  // Matches the label in kKinds: the two-time events show the start from their own record, the
  // others the time of the event itself.
  const int64_t first = k.layout == Layout::kTwo ? TimesOf(ev).start_time : ev.ev_time;
  f["SendTime"] = FormatTime(GetTimeZoneTime(first, user.time_zone));
  // An offline notice concerns no package, so the package fields below are not set for it.
  if (k.layout == Layout::kOffline) return f;
  static const std::array<const char*, 3> ws = {"Workspace", "工作区", "工作區"};
  static const std::array<const char*, 3> files = {"Number of files", "文件数量", "文件數量"};
  static const std::array<const char*, 3> trans = {"Number of transmissions", "传输数量", "傳輸數量"};
  static const std::array<const char*, 3> size = {"Total Size", "包裹总大小", "包裹總大小"};
  static const std::array<const char*, 3> notes = {"Remarks: ", "备注: ", "備註: "};
  f["UiProjectNameTH"] = ws[li];
  f["ProjectName"] = Pkg(ev).project_name;
  f["UiFileNumberTD"] = files[li];
  f["Files"] = std::to_string(Pkg(ev).files_num_file);
  f["UiTransmissionNumberTD"] = trans[li];
  f["Transmissions"] = std::to_string(Pkg(ev).files_num);
  f["UiFileSizeTD"] = size[li];
  f["FileSize"] = MathChangeUnit(static_cast<int64_t>(Pkg(ev).size));
  f["UINotes"] = notes[li] + Pkg(ev).notes;
  if (k.layout == Layout::kTwo) {
    static const std::array<const char*, 3> end = {"Finished time", "完成时间", "完成時間"};
    // The zone text and the conversion in the next step use the same user setting, which keeps
    // label and value in agreement, as for the first time above.
    f["UIEndTimeTD"] = end[li] + zone;
    f["EventTime"] = FormatTime(GetTimeZoneTime(TimesOf(ev).finish_time, user.time_zone));
    return f;
  }
  static const std::array<const char*, 3> button = {"Download immediately", "立即下载", "立即下載"};
  // The button belongs to the user's own mail about a new package. Otherwise SHOW becomes "none"
  // and the caption is empty, but the keys are still set.
  const bool show = !copy && ev.ev_type == "new";
  f["URL"] = user.url_pkg_download;
  f["SHOW"] = show ? "inline-block" : "none";
  f["ButtonName"] = show ? button[li] : "";
  return f;
}
}  // namespace

// Groups transfer error codes under the reason texts read by ErrorTail: -1499 gives 1, 1152 gives
// 5, and an unlisted code gives 0, meaning no reason is stated. A new group would need a matching
// text in the list of each language.
int ReasonIndex(int64_t c) {
  switch (c) {
    case 19: case -1483: case -1489: case -1490: case -1494: case -1495: case -1497: case -1499: return 1;
    case 13: case 14: case 20: case -398: case -1399: case -1480: case -1484: return 2;
    case 15: case 17: case 18: case 21: case 22: case 23: case 26: case -1498: return 3;
    case 1120: case 1147: case 1148: case 1150: case 1151: return 4;
    case 1152: case 1153: return 5;
    case 1106: case 1108: case 1109: case 1110: case 1112: return 6;
    default: return 0;
  }
}

utils::Result<MailConnect> InitEventNofity(UserInfoPub& user, const Event& ev) {
  const EventKind* k = FindKind(ev.ev_type);
  if (!k) return Error::Invalid("事件类型: " + ev.ev_type + ", 是没有定义的事件类型!");
  // Written back into the caller's object, not a local copy: EventFields later reads user.language
  // for the footnote, and the monitor copies built from the same object see the default too.
  if (user.language.empty()) user.language = "en";
  const int li = LangIndex(user.language);
  if (li < 0) return Error::Invalid(k->layout == Layout::kOffline ? "不是系统支持的语言类型! " : "不是系统支持的语言类型!");
  const std::string sentence = UserSentence(ev, li);
  Fields f = EventFields(*k, user, ev, li, user.name, sentence, false);
  // The sentence goes in twice, as the subject here and as UiContent inside the fields.
  return AssembleMail(SharedTexts().TemplatePath("events_notify", k->file), f, sentence, {user.email},
                      "收件人不允许为空!");
}

// Has three outcomes: an error, an empty optional when the event calls for no copy, or a mail to
// the monitor. Callers must test for the error first and then for the value.
utils::Result<std::optional<MailConnect>> InitToMonitor(UserInfoPub& user, const Event& ev,
                                                        const std::string& monitor_name,
                                                        const std::string& monitor_email) {
  // Decided before the language check, so an offline event yields no copy whatever the user's
  // language is.
  if (ev.ev_type == "account_kickout") return std::optional<MailConnect>();
  const EventKind* k = FindKind(ev.ev_type);
  if (!k) return Error::Invalid("事件类型: " + ev.ev_type + ", 是没有定义的事件类型!");
  if (user.language.empty()) user.language = "en";
  const int li = LangIndex(user.language);
  if (li < 0) return Error::Invalid("不是系统支持的语言类型! ");
  const std::string sentence = CopySentence(ev, li, user.name);
  // The greeting takes the monitor's name while the sentence is about the user, hence the two
  // different names passed on.
  Fields f = EventFields(*k, user, ev, li, monitor_name, sentence, true);
  auto mc = AssembleMail(SharedTexts().TemplatePath("events_notify", k->file), f, sentence, {monitor_email},
                         "监控人员的email，不允许为空! ");
  if (!mc.ok()) return mc.error();
  return std::optional<MailConnect>(std::move(*mc));
}

// Handles the methods in list order and stops at the first failure; what was already sent stays
// sent. With the methods email and wechat, the mail goes out first and the call then returns the
// error for wechat.
utils::Status SendToNotify(UserInfoPub& user, const Event& ev) {
  for (const std::string& m : user.pub_methods) {
    if (m == "email") {
      TLOG_NOTICE << user.email << ": 开始发送邮件通知，请稍后。。。";
      auto mc = InitEventNofity(user, ev);
      utils::Status st = mc.ok() ? MailConfig().SendMail(*mc) : utils::Status(mc.error());
      if (!st.ok()) {
        TLOG_ERROR << user.email << ": " << st.error().message;
        // The address is put in front so that the caller can tell whose mail failed when an event
        // has several users.
        return Error::Make(st.error().kind, user.email + ": " + st.error().message);
      }
      TLOG_NOTICE << user.email << ": 邮件通知，已经发送成功!";
      // Moves on to the next method rather than returning, so later entries in the list are still
      // handled.
      if (ev.email_monitor.empty()) continue;
      TLOG_NOTICE << "发送邮件给监控人员，请稍后。。。";
      // Runs after the user's own mail succeeded, once per "email" entry in the list; a repeated
      // entry would repeat the copies. A failing monitor ends the remaining monitors and methods.
      for (const UserInfoA& mon : ev.email_monitor) {
        auto copy = InitToMonitor(user, ev, mon.name, mon.email);
        if (!copy.ok()) {
          TLOG_ERROR << mon.email << ": " << copy.error().message;
          return Error::Make(copy.error().kind, mon.email + ": " + copy.error().message);
        }
        // No copy is due for this event, which is not an error.
        if (!copy->has_value()) continue;
        if (auto s = MailConfig().SendMail(**copy); !s.ok()) {
          TLOG_ERROR << mon.email << ": " << s.error().message;
          return Error::Make(s.error().kind, mon.email + ": " + s.error().message);
        }
        TLOG_NOTICE << mon.email << ": 附加邮件通知，已经发送成功!";
      }
    } else if (m == "wechat") {
      return Error::Invalid(user.email + ": 系统目前还不支持微信推送!");
    } else {
      std::string text = user.email + ": 通知类型是未知的类型！";
      TLOG_ERROR << text;
      return Error::Invalid(text);
    }
  }
  return {};
}

utils::Status EventsNofity(const Event& ev) {
  // Users are served in order and the first error ends the dispatch, leaving later users without
  // mail and earlier ones already notified. An event without users succeeds.
  for (const UserInfoPub& entry : ev.users) {
    // SendToNotify takes a non-const reference because the builders may fill in the language,
    // whereas the event is const; hence a copy for each user.
    UserInfoPub user = entry;
    if (user.pub_methods.empty()) return Error::Invalid(user.email + ": 通知方法至少应该有一个!");
    if (auto st = SendToNotify(user, ev); !st.ok()) return st;
  }
  return {};
}

}  // namespace tarni::notification::models
