#pragma once
// Texts fixed at start (product name, footers, the document head of every
// mail, transfer-error reasons), the template paths and three formatting
// helpers shared by every mail.
#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <vector>

namespace tarni::notification::models {

struct Texts {
  std::string Service;     // template folder name
  std::string Enterprise;  // product name shown in the mails
  std::map<std::string, std::string> footnotes;
  std::string mail_body_head;
  std::map<std::string, std::vector<std::string>> transferErrorReasonStringsLanaugeMap;
  std::string install_dir;  // the install directory, under TARNI_ROOT when set

  // Looked-up footer ("" for another language).
  std::string Footnote(const std::string& lang) const;
  // install_dir + "static/" + Service + "/templates/" + group + "/" + file.
  std::string TemplatePath(const std::string& group, const std::string& file) const;
};

inline constexpr const char* kInstallDir = "/opt/norvane/tarni3/notification/";
inline constexpr const char* kBodyClose = "\n</body>\n</html>\n";

// Builds the texts for `service` ("tarni" when empty); written once at start.
void InitTexts(const std::string& service);
const Texts& SharedTexts();

// First letter of every word upper-case, the rest unchanged.
std::string TitleCase(const std::string& s);
bool SupportedLanguage(const std::string& lang);

std::string GetTimeZone(int64_t hours_west);
// The instant shifted by -hours_west hours, as a local broken-down time.
std::tm GetTimeZoneTime(int64_t unix_seconds, int64_t hours_west);
// "2024-03-05 09:07:02".
std::string FormatTime(const std::tm& tm);
std::string MathChangeUnit(int64_t bytes);

}  // namespace tarni::notification::models
