// Picture headers read before anything is decoded: the dimensions a PNG or
// JPEG declares, and which of them the consoles decode at all.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "admin_common/console/pictures.h"

namespace tarni::admin::console {
namespace {

// Writes the most significant byte first, the order in which both picture formats store numbers:
// 640 becomes 00 00 02 80. The brace list keeps zero bytes, which a C string would end at.
std::string Be32(uint32_t v) {
  return {char(v >> 24), char((v >> 16) & 0xFF), char((v >> 8) & 0xFF), char(v & 0xFF)};
}
// Keeps the low 16 bits alone: 20000 becomes 4E 20, while 65536 would wrap to 0.
std::string Be16(uint32_t v) { return {char((v >> 8) & 0xFF), char(v & 0xFF)}; }

// The length 13 counts the IHDR data: four bytes of width, four of height and the five that
// follow. The checksum is written as 0, so the readable cases also require that the reader does
// not verify it.
std::string Png(uint32_t w, uint32_t h) {
  return std::string("\x89PNG\r\n\x1a\n", 8) + Be32(13) + "IHDR" + Be32(w) + Be32(h) + std::string("\x08\x02\0\0\0", 5) +
         Be32(0);
}
// SOI, an APP0 segment, optionally fill bytes, then a start of frame of `marker`.
std::string Jpeg(uint32_t w, uint32_t h, uint8_t marker = 0xC0, bool fill = false) {
  // The length counts its own two bytes plus the 14 of payload. The explicit 14 is needed because
  // the text holds zero bytes.
  std::string app0 = "\xFF\xE0" + Be16(16) + std::string("JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 14);
  // The length 17 is 2 for itself, 1 for the precision, 2 + 2 for the sides and 10 for the
  // components. Height comes before width here, the reverse of PNG.
  std::string sof = std::string(fill ? "\xFF\xFF" : "") + "\xFF" + char(marker) + Be16(17) + "\x08" + Be16(h) +
                    Be16(w) + std::string("\x03\x01\x22\0\x02\x11\x01\x03\x11\x01", 10);
  return "\xFF\xD8" + app0 + sof;
}

// Reading the dimensions applies no size limit, so 20000 x 20000 is still readable. The cuts fall
// inside the header: 20 bytes of PNG end after the width, and 25 bytes of JPEG end after the
// precision byte, before the height.
TEST(PictureHeaders, DimensionsComeFromTheHeaderAlone) {
  struct Case {
    const char* name;
    std::string data;
    bool readable;
    uint32_t w, h;
  } cases[] = {
      {"png", Png(640, 480), true, 640, 480},
      {"png of 20000 x 20000", Png(20000, 20000), true, 20000, 20000},
      {"png with the widest header", Png(0x7FFFFFFF, 1), true, 0x7FFFFFFF, 1},
      {"png cut in its header", Png(640, 480).substr(0, 20), false, 0, 0},
      {"png without IHDR first", std::string("\x89PNG\r\n\x1a\n", 8) + Be32(13) + "IDAT" + Be32(1) + Be32(1), false,
       0, 0},
      {"jpeg baseline", Jpeg(4032, 3024), true, 4032, 3024},
      {"jpeg progressive", Jpeg(100, 50, 0xC2), true, 100, 50},
      {"jpeg with fill bytes", Jpeg(7, 9, 0xC0, true), true, 7, 9},
      {"jpeg of 20000 x 20000", Jpeg(20000, 20000), true, 20000, 20000},
      {"jpeg whose only frame-like marker is a huffman table", Jpeg(10, 10, 0xC4), false, 0, 0},
      {"jpeg cut in its frame", Jpeg(10, 10).substr(0, 25), false, 0, 0},
      {"jpeg with a scan before any frame", std::string("\xFF\xD8\xFF\xDA", 4) + Be16(8) + "abcdef", false, 0, 0},
      {"jpeg with a zero length", std::string("\xFF\xD8\xFF\xE0\0\0", 6), false, 0, 0},
      {"gif", "GIF89a\x10\0\x10\0", false, 0, 0},
      {"empty", "", false, 0, 0},
  };
  for (const auto& c : cases) {
    auto d = PictureDimensions(c.data);
    EXPECT_EQ(d.has_value(), c.readable) << c.name;
    if (d && c.readable) {
      EXPECT_EQ(d->first, c.w) << c.name;
      EXPECT_EQ(d->second, c.h) << c.name;
    }
  }
}

// The side cap is inclusive, and a zero side is refused. 5792 x 5792 is 33,547,264 pixels and
// passes; 8000 x 8000 is 64,000,000 and does not. An empty text from PictureTooLarge means the
// picture may be decoded.
TEST(PictureHeaders, OnlyPicturesWithinTheCapAndTheByteLimitAreDecoded) {
  struct Case {
    uint32_t w, h;
    bool decoded;
  } cases[] = {
      {4032, 3024, true},   {5792, 5792, true},    {1, kMaxPictureSide, true},  {kMaxPictureSide, 1, true},
      {kMaxPictureSide + 1, 1, false}, {1, kMaxPictureSide + 1, false},         {20000, 20000, false},
      {8000, 8000, false},  // within the side cap, over the decoded bytes
      {0, 10, false},       {10, 0, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(PictureTooLarge(c.w, c.h).empty(), c.decoded) << c.w << " x " << c.h;
}

}  // namespace
}  // namespace tarni::admin::console
