/*
 * Stores uploaded pictures on disk and makes an upright JPEG copy of them. PlacePicture only works
 * out folder, file name and URL; StorePicture writes the bytes, and must have run before
 * UploadRotate, which reads the stored file back by name. UploadRotate takes the EXIF orientation,
 * lets the size be judged from the header, decodes with gd, turns the pixels where needed and
 * saves the copy beside the original, again through StorePicture. Failures are logged there and
 * reported by returning the original name.
 */
#include "admin_common/console/pictures.h"

#include <fcntl.h>
#include <libexif/exif-data.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "utils/appkit/appkit.h"
#include "utils/utils/log/log.h"

namespace tarni::admin::console {

namespace {
using utils::Error;
using utils::ErrorKind;

struct GdFree {
  void operator()(gdImage* im) const {
    if (im) gdImageDestroy(im);
  }
};
using GdPtr = std::unique_ptr<gdImage, GdFree>;

// Cuts at either kind of slash, because a client may send a whole path: "C:\tmp\a.png" becomes
// "a.png".
std::string Base(const std::string& name) {
  size_t slash = name.find_last_of("/\\");
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

// The EXIF Orientation (0 when absent or unreadable); PixelX/YDimension are
// only checked for presence: the canvas is sized from the decoded picture.
int Orientation(const std::string& path, bool* has_all) {
  *has_all = false;
  ExifData* ed = exif_data_new_from_file(path.c_str());
  if (!ed) return 0;
  ExifEntry* o = exif_data_get_entry(ed, EXIF_TAG_ORIENTATION);
  ExifEntry* x = exif_data_get_entry(ed, EXIF_TAG_PIXEL_X_DIMENSION);
  ExifEntry* y = exif_data_get_entry(ed, EXIF_TAG_PIXEL_Y_DIMENSION);
  if (!o) TLOG_ERROR << "uploadRotate Get Orientation: tag not present";
  if (!x) TLOG_ERROR << "uploadRotate Get PixelXDimension: tag not present";
  if (!y) TLOG_ERROR << "uploadRotate Get PixelYDimension: tag not present";
  int value = 0;
  // Type and size are checked before two bytes are read, in the byte order the EXIF block
  // declares. Anything else leaves 0, which means no turn.
  if (o && o->format == EXIF_FORMAT_SHORT && o->size >= 2)
    value = exif_get_short(o->data, exif_data_get_byte_order(ed));
  *has_all = o && x && y;
  // The entries belong to this object, so they must not be used after this call.
  exif_data_unref(ed);
  return value;
}

// The casts to uint8_t keep bytes above 127 from turning negative. The caller makes sure that both
// bytes exist; 0x01 0x2C gives 256 + 44 = 300.
uint32_t Be16(const std::string& d, size_t at) {
  return (uint32_t(uint8_t(d[at])) << 8) | uint8_t(d[at + 1]);
}
uint32_t Be32(const std::string& d, size_t at) { return (Be16(d, at) << 16) | Be16(d, at + 2); }

// The file decoded, or none (with the log line of the failed load) when it
// is no JPEG or PNG, its header is unreadable, or the picture is too large:
// all decided from the header before the decoder allocates anything.
GdPtr Load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string data = ss.str();
  // The upper bound also keeps the size within the int that gd takes.
  if (data.size() < 4 || data.size() > (1u << 30)) {
    TLOG_ERROR << "uploadRotate LoadImage：the file is no JPEG or PNG picture";
    return nullptr;
  }
  auto dims = PictureDimensions(data);
  if (!dims) {
    TLOG_ERROR << "uploadRotate LoadImage：the file has no readable JPEG or PNG header";
    return nullptr;
  }
  if (std::string why = PictureTooLarge(dims->first, dims->second); !why.empty()) {
    TLOG_ERROR << "uploadRotate LoadImage：" << why;
    return nullptr;
  }
  auto* bytes = const_cast<char*>(data.data());
  int n = static_cast<int>(data.size());
  // The first byte is enough to choose the decoder, since PictureDimensions has accepted only a
  // JPEG start or the full PNG signature.
  GdPtr im(static_cast<unsigned char>(data[0]) == 0xFF ? gdImageCreateFromJpegPtr(n, bytes)
                                                       : gdImageCreateFromPngPtr(n, bytes));
  if (!im) TLOG_ERROR << "uploadRotate LoadImage：the picture does not decode";
  return im;
}

// The picture turned clockwise by 90, 180 or 270 degrees, exactly.
GdPtr Turn(gdImage* src, int quarter_turns) {
  int w = gdImageSX(src), h = gdImageSY(src);
  bool swap = quarter_turns % 2 == 1;
  GdPtr dst(gdImageCreateTrueColor(swap ? h : w, swap ? w : h));
  if (!dst) return nullptr;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      int px = gdImageGetTrueColorPixel(src, x, y);
      int nx = x, ny = y;
      // For a 4 x 3 picture and one quarter turn the canvas is 3 x 4: the top left pixel (0,0)
      // moves to (2,0), the top right, and (3,2) moves to (0,3).
      if (quarter_turns == 1) nx = h - 1 - y, ny = x;
      else if (quarter_turns == 2) nx = w - 1 - x, ny = h - 1 - y;
      else if (quarter_turns == 3) nx = y, ny = w - 1 - x;
      gdImageSetPixel(dst.get(), nx, ny, px);
    }
  return dst;
}

// Writes JPEG at quality 50 whatever the extension in the path says.
bool SaveJpeg(const std::string& path, gdImage* im) {
  int size = 0;
  void* jpeg = gdImageJpegPtr(im, &size, 50);
  if (!jpeg) return false;
  utils::Status st = StorePicture(std::filesystem::path(path).parent_path().string(),
                           std::filesystem::path(path).filename().string(),
                           std::string(static_cast<char*>(jpeg), static_cast<size_t>(size)));
  // Memory handed out by gd must go back through gdFree; the bytes were already copied into the
  // string.
  gdFree(jpeg);
  if (!st.ok()) TLOG_ERROR << "uploadRotate saveImage：" << st.error().message;
  return st.ok();
}
}  // namespace

std::optional<std::pair<uint32_t, uint32_t>> PictureDimensions(const std::string& d) {
  // PNG: the signature, then IHDR first: length 13, "IHDR", width, height.
  static const std::string kPng("\x89PNG\r\n\x1a\n", 8);
  if (d.compare(0, kPng.size(), kPng) == 0) {
    // 8 bytes of signature, 4 of length and 4 of "IHDR" put the width at 16 and the height at 20,
    // so 24 bytes are needed.
    if (d.size() < 24 || d.compare(12, 4, "IHDR") != 0) return std::nullopt;
    return std::pair{Be32(d, 16), Be32(d, 20)};
  }
  // JPEG: SOI, then marker segments up to the first start of frame.
  if (d.size() < 4 || uint8_t(d[0]) != 0xFF || uint8_t(d[1]) != 0xD8) return std::nullopt;
  size_t at = 2;
  while (at + 4 <= d.size()) {
    if (uint8_t(d[at]) != 0xFF) return std::nullopt;
    uint8_t m = uint8_t(d[at + 1]);
    if (m == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    if (m == 0xD8 || (m >= 0xD0 && m <= 0xD7) || m == 0x01) {  // markers without a length
      at += 2;
      continue;
    }
    if (m == 0xD9 || m == 0xDA) return std::nullopt;  // end of image or scan before any frame
    uint32_t len = Be16(d, at + 2);
    if (len < 2) return std::nullopt;
    // SOF0..SOF15 but DHT (C4), JPG (C8) and DAC (CC): precision, height, width.
    if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) {
      // Marker 2, length 2, precision 1, height 2 and width 2 make 9 bytes. The file has the
      // height first, while the returned pair has the width first.
      if (len < 7 || at + 9 > d.size()) return std::nullopt;
      return std::pair{Be16(d, at + 7), Be16(d, at + 5)};
    }
    // The length counts its own two bytes but not the marker: a segment at 2 with length 16 is
    // followed by one at 20. Lengths below 2 were refused above as malformed.
    at += 2 + len;
  }
  return std::nullopt;
}

// An empty result means the size is accepted; otherwise it is the reason for the log.
std::string PictureTooLarge(uint32_t width, uint32_t height) {
  if (width == 0 || height == 0) return "the picture declares no pixels";
  if (width > kMaxPictureSide || height > kMaxPictureSide)
    return "a picture of " + std::to_string(width) + " x " + std::to_string(height) + " pixels exceeds " +
           std::to_string(kMaxPictureSide) + " pixels a side";
  // Computed in 64 bits so the product cannot wrap, with 4 bytes for a true colour pixel: 3000 x
  // 2000 gives 24,000,000.
  uint64_t bytes = uint64_t(width) * height * 4;
  if (bytes > kMaxDecodedBytes)
    return "a picture of " + std::to_string(width) + " x " + std::to_string(height) + " pixels decodes to " +
           std::to_string(bytes) + " bytes, more than " + std::to_string(kMaxDecodedBytes);
  return {};
}

// The type becomes one folder name in PlacePicture, so it must be a single path component; a NUL
// would cut the path short in the system calls.
bool ValidPicType(const std::string& t) {
  return !t.empty() && t != "." && t != ".." && t.find('/') == std::string::npos &&
         t.find('\\') == std::string::npos && t.find('\0') == std::string::npos;
}

PicPlace PlacePicture(const std::string& pic_path, const std::string& pic_type, const std::string& stem,
                      const std::string& uploaded_name) {
  // Files are spread over folders by the first character of the stem. Type "logo", stem "ab12" and
  // upload "me.png" give "/img/logo/a/" and "ab12_me.png".
  std::string rel = "/img/" + pic_type + "/" + stem.substr(0, 1) + "/";
  return {pic_path + rel, stem + "_" + Base(uploaded_name), "/static" + rel};
}

utils::Status StorePicture(const std::string& folder, const std::string& name, const std::string& data) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return Error::Make(ErrorKind::kIo, "mkdir " + folder + ": " + ec.message());
  ::chmod(folder.c_str(), 0755);
  std::string target = folder + "/" + name;
  // The temporary file lies in the target's folder, so the rename stays on one file system and
  // readers see the old picture or the whole new one. The process id keeps processes apart.
  std::string tmp = target + ".part-" + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Error::Make(ErrorKind::kIo, "open " + target + ": " + std::strerror(errno));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    // A write may be interrupted or take only part of the data, so the loop goes on from the
    // offset reached.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Taken before the clean-up calls, which may overwrite errno.
      std::string why = std::strerror(errno);
      ::close(fd);
      ::unlink(tmp.c_str());
      return Error::Make(ErrorKind::kIo, "write " + target + ": " + why);
    }
    off += static_cast<size_t>(n);
  }
  // The data must be on disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    std::string why = std::strerror(errno);
    ::unlink(tmp.c_str());
    return Error::Make(ErrorKind::kIo, "write " + target + ": " + why);
  }
  ::chmod(tmp.c_str(), 0644);
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    std::string why = std::strerror(errno);
    ::unlink(tmp.c_str());
    return Error::Make(ErrorKind::kIo, "rename " + target + ": " + why);
  }
  return {};
}

std::string RotatedName(const std::string& name) {
  // Exactly one dot keeps the extension: "a.png" becomes "a_rotate.png". "a.b.png" becomes
  // "a.b.png_rotate.jpg" and "a" becomes "a_rotate.jpg".
  size_t first = name.find('.');
  if (first != std::string::npos && name.find('.', first + 1) == std::string::npos)
    return name.substr(0, first) + "_rotate." + name.substr(first + 1);
  return name + "_rotate.jpg";
}

std::pair<bool, std::string> UploadRotate(const std::string& folder, const std::string& name) {
  std::string path = folder + "/" + name;
  if (::access(path.c_str(), R_OK) != 0) {
    TLOG_ERROR << "uploadRotate Open:" << std::strerror(errno);
    return {false, name};
  }
  bool has_all = false;
  int orientation = Orientation(path, &has_all);
  GdPtr im = Load(path);  // logs why when it gives none
  if (!im) return {false, name};
  GdPtr out;
  if (has_all) {
    // Orientation 6 needs 90 degrees clockwise, 3 needs 180 and 8 needs 270. All other values, the
    // mirrored ones included, are left unturned.
    int turns = orientation == 6 ? 1 : orientation == 3 ? 2 : orientation == 8 ? 3 : 0;
    if (turns != 0) {
      out = Turn(im.get(), turns);
      if (!out) {
        TLOG_ERROR << "uploadRotate Rotate：no canvas";
        return {false, name};
      }
    }
  }
  std::string rotated = RotatedName(name);
  // The copy is written even when nothing was turned, so true means that a re-encoded file exists,
  // not that the picture was rotated.
  if (!SaveJpeg(folder + "/" + rotated, out ? out.get() : im.get())) return {false, name};
  return {true, rotated};
}

}  // namespace tarni::admin::console
