#pragma once
// Uploaded pictures: stored whole or not at all, then copied upright (by
// the EXIF orientation) as a JPEG of quality 50 beside the upload.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "utils/utils/status/status.h"

namespace tarni::admin::console {

// The largest picture that is decoded, turned and re-encoded: at most this
// many pixels a side, and at most this many bytes decoded (4 bytes a pixel).
// Both are read from the file's header before anything is decoded; a larger
// picture is published as uploaded, as any picture that cannot be decoded.
inline constexpr uint32_t kMaxPictureSide = 16384;
inline constexpr uint64_t kMaxDecodedBytes = 128ULL << 20;

// The width and height a PNG (IHDR) or baseline/progressive JPEG (first
// SOFn marker) declares; none for another format or an unreadable header.
std::optional<std::pair<uint32_t, uint32_t>> PictureDimensions(const std::string& data);
// Whether a picture of those dimensions may be decoded ("" yes, else why not).
std::string PictureTooLarge(uint32_t width, uint32_t height);

// The upload's folder and file name below the picture directory:
// "<pic_path>/img/<pic_type>/<first char of stem>/" and "<stem>_<base name>".
struct PicPlace {
  std::string folder, name, published_prefix;  // prefix: "/static/img/<type>/<c>/"
};
// False when pic_type is empty or not a single name.
bool ValidPicType(const std::string& pic_type);
PicPlace PlacePicture(const std::string& pic_path, const std::string& pic_type, const std::string& stem,
                      const std::string& uploaded_name);

// Writes the bytes to folder/name through a temporary file that replaces
// the target only when complete (mode 0644; folders 0755). An error leaves
// no partial file.
utils::Status StorePicture(const std::string& folder, const std::string& name, const std::string& data);

// The published name: the upright copy's name when one was written, else `name`.
std::pair<bool, std::string> UploadRotate(const std::string& folder, const std::string& name);

// The copy's name: "a.jpg" -> "a_rotate.jpg"; without exactly one "." the
// name + "_rotate.jpg".
std::string RotatedName(const std::string& name);

}  // namespace tarni::admin::console
