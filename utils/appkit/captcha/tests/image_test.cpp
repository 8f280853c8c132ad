#include "utils/appkit/captcha/image.h"

#include <gd.h>
#include <gtest/gtest.h>

#include <memory>

#include "utils/appkit/cache/cache.h"
#include "utils/testing/test_env.h"

namespace tarni::appkit::captcha {
namespace {

struct Decoded {
  int width = 0, height = 0;
  int dark = 0;  // pixels dark enough to be ink of a digit
};

// Reads the PNG back with the image library; fails the test when it does not decode.
Decoded Decode(const std::string& png) {
  Decoded d;
  std::unique_ptr<gdImage, void (*)(gdImagePtr)> im(
      gdImageCreateFromPngPtr(static_cast<int>(png.size()), const_cast<char*>(png.data())), gdImageDestroy);
  EXPECT_TRUE(im) << "not a PNG the image library reads";
  if (!im) return d;
  d.width = gdImageSX(im.get());
  d.height = gdImageSY(im.get());
  for (int y = 0; y < d.height; ++y)
    for (int x = 0; x < d.width; ++x) {
      int c = gdImageGetTrueColorPixel(im.get(), x, y);
      if (gdTrueColorGetRed(c) + gdTrueColorGetGreen(c) + gdTrueColorGetBlue(c) < 3 * 120) ++d.dark;
    }
  return d;
}

TEST(CaptchaImage, DrawsADecodablePngOfTheRightSize) {
  const std::string png = *DrawPng({1, 2, 3, 4});
  ASSERT_GT(png.size(), 8u);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  Decoded d = Decode(png);
  EXPECT_EQ(d.width, 240);
  EXPECT_EQ(d.height, 60);
  EXPECT_GT(d.dark, 200);  // ink, not a blank picture

  Decoded other = Decode(*DrawPng({7, 0, 9}, 120, 40));
  EXPECT_EQ(other.width, 120);
  EXPECT_EQ(other.height, 40);
  // A new drawing at each call.
  EXPECT_NE(*DrawPng({1, 2, 3, 4}), png);
}

TEST(CaptchaImage, RefusesWhatItCannotDraw) {
  struct Case {
    const char* name;
    std::vector<unsigned char> digits;
    int w, h;
  } cases[] = {
      {"no digits", {}, 240, 60},         {"digit 10", {1, 10}, 240, 60},
      {"17 digits", std::vector<unsigned char>(17, 1), 240, 60},
      {"too narrow", {1, 2}, 39, 60},     {"too low", {1, 2}, 240, 19},
      {"too large", {1, 2}, 2001, 60},    {"negative", {1}, -240, 60},
  };
  for (const auto& c : cases) {
    auto r = DrawPng(c.digits, c.w, c.h);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(r.error().Is(utils::ErrorKind::kInvalidArgument)) << c.name;
  }
}

class CaptchaStoreImage : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(cache::Init(testing::RequireRedisUrl(), 10, 240, 0, "").ok()); }
  void TearDown() override { cache::Close(); }
};

// The picture of a stored captcha; asking for it twice leaves the captcha
// answerable, once.
TEST_F(CaptchaStoreImage, PictureOfStoredCaptchaLeavesItValid) {
  auto id = NewLen(4);
  ASSERT_TRUE(id.ok());
  auto digits = SR().Get(*id, false);
  ASSERT_TRUE(digits.ok());
  std::string answer;
  for (auto x : *digits) answer.push_back(static_cast<char>('0' + x));

  for (int i = 0; i < 2; ++i) {
    auto png = ImagePng(*id);
    ASSERT_TRUE(png.ok()) << png.error().ToString();
    Decoded d = Decode(*png);
    EXPECT_EQ(d.width, kImageWidth);
    EXPECT_EQ(d.height, kImageHeight);
  }
  auto yes = VerifyString(*id, answer);
  ASSERT_TRUE(yes.ok());
  EXPECT_TRUE(*yes);
  // Answered once: gone, and so is its picture.
  EXPECT_FALSE(*VerifyString(*id, answer));
  EXPECT_TRUE(ImagePng(*id).error().Is(utils::ErrorKind::kNotFound));
  EXPECT_TRUE(ImagePng("no-such:id").error().Is(utils::ErrorKind::kInvalidArgument));
  EXPECT_TRUE(ImagePng("unknown0000000000000").error().Is(utils::ErrorKind::kNotFound));
}

}  // namespace
}  // namespace tarni::appkit::captcha
