#include "utils/appkit/captcha/image.h"

#include <gd.h>
#include <gdfontg.h>

#include <memory>
#include <algorithm>
#include <cmath>
#include <random>

namespace tarni::appkit::captcha {

namespace {

struct ImageFree {
  void operator()(gdImagePtr im) const { gdImageDestroy(im); }
};
using Image = std::unique_ptr<gdImage, ImageFree>;

// The noise only has to vary between drawings; the digits themselves come
// from the store's own random source.
std::mt19937& Rng() {
  thread_local std::mt19937 rng{std::random_device{}()};
  return rng;
}

int Uniform(int lo, int hi) {  // lo..hi inclusive
  return std::uniform_int_distribution<int>(lo, hi)(Rng());
}

int Colour(gdImagePtr im, int lo, int hi) {
  return gdImageColorAllocate(im, Uniform(lo, hi), Uniform(lo, hi), Uniform(lo, hi));
}

// One glyph of the built-in font, scaled up to `w` x `h` at (x, y). The
// font is drawn small on a transparent tile and resampled, which gives
// thick, smooth strokes without a font file on the host.
void DrawDigit(gdImagePtr im, unsigned char digit, int x, int y, int w, int h, int colour) {
  gdFontPtr font = gdFontGetGiant();
  Image tile(gdImageCreateTrueColor(font->w, font->h));
  if (!tile) return;
  gdImageAlphaBlending(tile.get(), 0);
  gdImageSaveAlpha(tile.get(), 1);
  gdImageFilledRectangle(tile.get(), 0, 0, font->w - 1, font->h - 1, gdTrueColorAlpha(0, 0, 0, gdAlphaTransparent));
  gdImageChar(tile.get(), font, 0, 0, '0' + digit, colour);
  gdImageAlphaBlending(im, 1);
  gdImageCopyResampled(im, tile.get(), x, y, 0, 0, w, h, font->w, font->h);
}

}  // namespace

Result<std::string> DrawPng(const std::vector<unsigned char>& digits, int width, int height) {
  if (digits.empty() || digits.size() > 16) return Error::Invalid("captcha image: 1 to 16 digits");
  for (unsigned char d : digits)
    if (d > 9) return Error::Invalid("captcha image: digit out of range");
  if (width < 40 || height < 20 || width > 2000 || height > 1000)
    return Error::Invalid("captcha image: size out of range");

  Image im(gdImageCreateTrueColor(width, height));
  if (!im) return Error::Internal("captcha image: cannot create the image");
  gdImagePtr p = im.get();
  gdImageFilledRectangle(p, 0, 0, width - 1, height - 1, Colour(p, 225, 255));

  // Background noise: dots and thin lines in light colours.
  for (int i = 0; i < width * height / 30; ++i)
    gdImageSetPixel(p, Uniform(0, width - 1), Uniform(0, height - 1), Colour(p, 120, 220));
  for (int i = 0; i < 4; ++i)
    gdImageLine(p, Uniform(0, width - 1), Uniform(0, height - 1), Uniform(0, width - 1), Uniform(0, height - 1),
                Colour(p, 140, 210));

  // The digits, each in its own cell with a random size and offset.
  const int cell = width / static_cast<int>(digits.size());
  for (size_t i = 0; i < digits.size(); ++i) {
    int h = height * Uniform(65, 85) / 100;
    int w = std::min(cell - 2, h * 3 / 5);
    int x = static_cast<int>(i) * cell + Uniform(0, std::max(0, cell - w - 1));
    int y = Uniform(0, std::max(0, height - h - 1));
    DrawDigit(p, digits[i], x, y, w, h, gdTrueColor(Uniform(0, 110), Uniform(0, 110), Uniform(0, 110)));
  }

  // Foreground noise: two thicker curves across the digits.
  gdImageSetThickness(p, 2);
  for (int i = 0; i < 2; ++i) {
    int colour = Colour(p, 40, 150);
    int y0 = Uniform(height / 4, height * 3 / 4);
    int amp = Uniform(height / 10, height / 4);
    int period = Uniform(width / 3, width);
    int prev_x = 0, prev_y = y0;
    for (int x = 4; x < width; x += 4) {
      int y = y0 + static_cast<int>(amp * std::sin(6.2832 * x / period));
      gdImageLine(p, prev_x, prev_y, x, y, colour);
      prev_x = x;
      prev_y = y;
    }
  }
  gdImageSetThickness(p, 1);

  int size = 0;
  void* png = gdImagePngPtr(p, &size);
  if (!png || size <= 0) {
    if (png) gdFree(png);
    return Error::Internal("captcha image: PNG encoding failed");
  }
  std::string out(static_cast<const char*>(png), static_cast<size_t>(size));
  gdFree(png);
  return out;
}

Result<std::string> ImagePng(const std::string& id, int width, int height) {
  auto digits = SR().Get(id, false);
  if (!digits.ok()) return digits.error();
  return DrawPng(*digits, width, height);
}

}  // namespace tarni::appkit::captcha
