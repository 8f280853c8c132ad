/*
 * Holds the process-wide mail texts and the small formatters for time zones, dates and byte
 * counts. InitTexts derives the texts from a service name and writes them into one static object;
 * SharedTexts returns a const reference to that same object, so a read before InitTexts finds
 * empty strings and maps. No lock guards the object, so InitTexts has to finish before other
 * threads read it. The formatters work on their arguments alone and do not need InitTexts.
 */
#include "notification/models/texts.h"

#include <cctype>
#include <cstdio>

#include "utils/utils/config/paths.h"

namespace tarni::notification::models {

namespace {
Texts& Mutable() {
  static Texts t;
  return t;
}

const char kStyle[] =
    "\thtml, body {\n\t\theight: 100%;\n\t\twidth: 100%;\n\t\tpadding: 0;\n\t\tmargin: 0;\n"
    "\t\tbackground: #fff;\n\t\tcolor: #333;\n\t\tuser-select: none;\n\t}\n"
    "\ttable, th, td {\n\t\tborder: 1px solid black;\n\t\ttext-align: center;\n\t}\n"
    "\ttable {\n\t\twidth: 100%;\n\t\tborder-collapse: collapse;\n\t}\n"
    "\tth, td {\n\t\theight: 45px;\n\t\tline-height: 45px;\n\t\twidth: 50%;\n\t\tborder: 1px solid #000;\n\t}\n"
    "\t.tarni-main {\n\t\twidth: 540px;\n\t\toverflow: hidden;\n\t\tmargin: 0 auto;\n\t\tborder: 1px solid #000;\n\t}\n"
    "\t.tarni-main-img {\n\t\tdisplay: block;\n\t\tmargin: 10px auto;\n\t}\n"
    "\t.first-line, .last-line {\n\t\twidth: 100%;\n\t\theight: 1px;\n\t\tbackground: black;\n\t\tborder: none;\n"
    "\t\tmargin: 0;\n\t}\n"
    "\t.tarni-main-body {\n\t\tpadding: 24px 34px;\n\t}\n"
    "\t.body-hello {\n\t\tfont-family: PingFang-SC-Medium, sans-serif;\n\t\tfont-size: 18px;\n\t\tcolor: #333333;\n\t}\n"
    "\t.body-hello-ext {\n\t\tfont-family: PingFang-SC-Regular;\n\t\tmargin-top: 16px;\n\t\tfont-size: 16px;\n\t}\n"
    "\t.body-table {\n\t\tmargin-top: 26px;\n\t\tfont-size: 16px;\n\t\tcolor: #333333;\n\t}\n"
    "\t.body-table-left {\n\t\tfont-family: PingFang-SC-Medium;\n\t\tfont-weight: 500;\n\t}\n"
    "\t.body-table-right {\n\t\tfont-family: PingFang-SC-Regular;\n\t\tcolor: #757575;\n\t\tborder-left: none;\n\t}\n"
    "\t.body-notes {\n\t\tmargin: 34px 0;\n\t\tfont-size: 14px;\n\t\tfont-weight: 300;\n\t\tcolor: #b1b1b1;\n\t}\n"
    "\t.body-title {\n\t\tfont-family: PingFang-SC-Medium;\n\t\tfont-size: 18px;\n\t\tcolor: #0078d7;\n\t}\n"
    "\t.body-content {\n\t\tfont-family: PingFang-SC-Regular;\n\t\tmargin-top: 16px;\n\t\tfont-size: 16px;\n\t}\n"
    "\t.body-button {\n\t\tdisplay: inline-block;\n\t\toverflow: hidden;\n\t\twidth: auto;\n\t\tpadding: 6px 12px;\n"
    "\t\tborder: 1px solid black;\n\t\tfont-size: 14px;\n\t\tcolor: #fff;\n\t\tbackground: #2196F3;\n"
    "\t\ttext-align: center;\n\t\tmargin-top: 50px;\n\t\tmargin-bottom: 180px;\n\t\ttext-decoration: none;\n\t}\n"
    "\t.tarni-main-foot {\n\t\tfloat: right;\n\t\tdisplay: block;\n\t\tmargin: 10px;\n\t}\n";
}  // namespace

// Digits, underscores and bytes from 0x80 up count as part of a word, so "my_app-x" becomes
// "My_app-X" and "3com" stays as it is. UTF-8 sequences pass through unchanged.
std::string TitleCase(const std::string& s) {
  std::string o = s;
  bool start = true;
  for (auto& c : o) {
    // The ctype functions are undefined for negative values, which a plain char can hold for
    // non-ASCII bytes.
    unsigned char u = static_cast<unsigned char>(c);
    bool letter = std::isalnum(u) || u >= 0x80 || c == '_';
    if (start && u < 0x80 && std::isalpha(u)) c = static_cast<char>(std::toupper(u));
    start = !letter;
  }
  return o;
}

bool SupportedLanguage(const std::string& l) { return l == "en" || l == "zh-cn" || l == "zh-tw"; }

void InitTexts(const std::string& service) {
  Texts& t = Mutable();
  t.Service = service.empty() ? "tarni" : service;
  t.Enterprise = TitleCase(t.Service);
  t.footnotes = {{"en", "This message was sent by " + t.Enterprise},
                 {"zh-cn", "这条信息由 " + t.Enterprise + " 发送"},
                 {"zh-tw", "這條信息由 " + t.Enterprise + " 發送"}};
  // Stops inside an open body element; kBodyClose supplies the closing tags. Enterprise must
  // already be set here, because it goes into the title.
  t.mail_body_head = "\n<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n\t<meta charset=\"UTF-8\">\n"
                     "\t<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n"
                     "\t<meta http-equiv=\"X-UA-Compatible\" content=\"ie=edge\">\n\t<title>" +
                     t.Enterprise + " Notification</title>\n<style>\n" + kStyle + "</style>\n</head>\n<body>";
  // The three lists run in the same order, so one index names the same reason in each language. A
  // new reason has to take the same position in all of them.
  t.transferErrorReasonStringsLanaugeMap = {
      {"en", {"Unknown", "network error", "file I/O error", "client error", "server error", "no enough storage",
              "account limited"}},
      {"zh-cn", {"未知", "网络错误", "文件错误", "客户端错误", "服务器错误", "存储空间不足", "账号受限"}},
      {"zh-tw", {"未知", "網路錯誤", "檔案錯誤", "客戶端錯誤", "服務器錯誤", "存儲空間不足", "賬號受限"}},
  };
  t.install_dir = utils::config::RootedPath(kInstallDir);
  // TemplatePath appends "static/" directly, so a non-empty directory must end in a slash.
  if (!t.install_dir.empty() && t.install_dir.back() != '/') t.install_dir += '/';
}

const Texts& SharedTexts() { return Mutable(); }

std::string Texts::Footnote(const std::string& lang) const {
  auto it = footnotes.find(lang);
  return it == footnotes.end() ? "" : it->second;
}

std::string Texts::TemplatePath(const std::string& group, const std::string& file) const {
  return install_dir + "static/" + Service + "/templates/" + group + "/" + file;
}

// The sign flips because h counts hours west: -8 gives "(GMT +08:00)", 5 gives "(GMT -05:00)" and
// 0 gives "(GMT +00:00)". Whole hours are all it can express.
std::string GetTimeZone(int64_t h) {
  if (h <= 0) {
    int64_t e = -h;
    return (e < 10 ? "(GMT +0" : "(GMT +") + std::to_string(e) + ":00)";
  }
  return (h < 10 ? "(GMT -0" : "(GMT -") + std::to_string(h) + ":00)";
}

std::tm GetTimeZoneTime(int64_t unix_seconds, int64_t h) {
  // With h = -8 this adds 28800 seconds. localtime_r then applies the process's own zone on top,
  // so instant 0 reads 08:00:00 when TZ is UTC.
  std::time_t t = static_cast<std::time_t>(unix_seconds - h * 3600);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

std::string FormatTime(const std::tm& tm) {
  char b[64];
  std::snprintf(b, sizeof b, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return b;
}

std::string MathChangeUnit(int64_t n) {
  constexpr double k = 1024.0;
  char b[64];
  // Upper bounds are exclusive: 1023 gives "1023B", 1024 gives "1.00KB" and 1536 gives "1.50KB".
  // Rounding comes after the unit is chosen, so 1048575 prints as "1024.00KB". Negative values
  // leave here as plain bytes.
  if (n < 1024) return std::to_string(n) + "B";
  double d = static_cast<double>(n);
  if (n < (int64_t{1} << 20)) std::snprintf(b, sizeof b, "%.2fKB", d / k);
  else if (n < (int64_t{1} << 30)) std::snprintf(b, sizeof b, "%.2fMB", d / (k * k));
  else if (n < (int64_t{1} << 40)) std::snprintf(b, sizeof b, "%.2fGB", d / (k * k * k));
  else std::snprintf(b, sizeof b, "%.2fTB", d / (k * k * k * k));
  return b;
}

}  // namespace tarni::notification::models
