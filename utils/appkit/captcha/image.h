#pragma once
// The captcha picture: the digits of a captcha drawn into a PNG image with
// noise, a new drawing at each call (the manager and both consoles serve it).
#include <string>
#include <vector>

#include "utils/appkit/captcha/captcha.h"

namespace tarni::appkit::captcha {

inline constexpr int kImageWidth = 240;
inline constexpr int kImageHeight = 60;

// The PNG bytes of a picture of `digits` (values 0..9, 1 to 16 of them);
// kInvalidArgument for other digits or a size outside 40x20..2000x1000,
// kInternal when the image library fails.
Result<std::string> DrawPng(const std::vector<unsigned char>& digits, int width = kImageWidth,
                            int height = kImageHeight);

// The picture of the stored captcha `id`. The captcha stays valid (a picture
// may be asked for again); the errors are those of `StoreRedis::Get`.
Result<std::string> ImagePng(const std::string& id, int width = kImageWidth, int height = kImageHeight);

}  // namespace tarni::appkit::captcha
