/*
 * Packs files and folder trees into one bundle file and unpacks such a file again. Append measures
 * the sources first, builds the header from those sizes, moves it to a free path and then adds the
 * contents in the same order. Reading goes the other way: ParseHeader turns the records back into
 * paths and sizes, and Unappend walks the contents by adding up those sizes. Nothing in a bundle
 * marks where a content starts, so record order, recorded sizes and bytes written must agree
 * exactly. FreePath picks names for both directions, so an existing file gets a variant beside it.
 */
#include "archive/store/bundle.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "archive/store/fsutil.h"
#include "utils/utils/log/log.h"
#include "utils/utils/rate_io/rate_io.h"
#include "utils/utils/path/path.h"

namespace tarni::archive::store {

using utils::Error;
using utils::ErrorKind;
using utils::Result;
using utils::Status;

namespace {

constexpr size_t kReadBuffer = 16384;
// Written into every record, whatever permissions the source has. ParseHeader requires the element
// to be there but does not use its value.
constexpr uint32_t kFileMode = 0x81A4;

Error FormatError(std::string msg) { return Error::Make(ErrorKind::kProtocol, std::move(msg)); }
Error ShortBundle() { return FormatError("UnappendError: Not enough bytes to read"); }
Error ShortValue() { return FormatError("UnappendError: Not enough bytes to read in byteReader internal buffer"); }

// Keeps only the low 16 bits, so callers must check counts and lengths beforehand.
void PutU16(std::string& out, uint32_t v) {
  out += static_cast<char>((v >> 8) & 0xFF);
  out += static_cast<char>(v & 0xFF);
}
void PutU32LE(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
// The length field counts the value without its padding, so a reader must work out the padding
// again to find the next element. A value of 5 bytes is stored with length 5 and 3 zero bytes, one
// of 8 bytes with none.
void PutElement(std::string& out, uint16_t type, std::string_view value) {
  PutU16(out, type);
  PutU16(out, static_cast<uint32_t>(value.size()));
  out.append(value);
  out.append((4 - value.size() % 4) % 4, '\0');
}
uint16_t GetU16(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Falls back to cleaning the path as given when the current folder can't be determined.
std::string AbsoluteClean(const std::string& p) {
  std::error_code ec;
  auto a = std::filesystem::absolute(p, ec);
  return utils::path::Clean(ec ? p : a.string());
}

std::string LastElement(const std::string& abs) {
  auto i = abs.rfind('/');
  return i == std::string::npos ? abs : abs.substr(i + 1);
}

// Collects the regular files below one given path. Walk starts at `top` and appends to `out`,
// which Append shares between all its given paths, so the file limit counts them together.
struct Gather {
  std::string top;   // absolute form of the given path
  std::string base;  // the caller's base folder, may be empty
  std::vector<File>* out;

  // With an empty base, top "/data/x" and walked "/data/x/sub/a" give "/x/sub/a". With base
  // "/data" the prefix is cut off as plain text, giving the same result here. A path that doesn't
  // begin with the base is recorded whole.
  std::string Recorded(const std::string& walked) const {
    if (!base.empty()) return walked.rfind(base, 0) == 0 ? walked.substr(base.size()) : walked;
    return "/" + LastElement(top) + walked.substr(top.size());
  }

  Status Walk(const std::string& path) {
    struct stat st;
    // lstat doesn't follow links, so a link to a folder is not descended into and a link loop
    // can't make the walk endless.
    if (::lstat(path.c_str(), &st) != 0) return ErrnoError("stat", path, errno);
    if (S_ISDIR(st.st_mode)) {
      auto names = ListNames(path, true);
      if (!names.ok()) return names.error();
      for (const auto& n : *names) {
        auto s = Walk(path == "/" ? "/" + n : path + "/" + n);
        if (!s.ok()) return s;
      }
      return Status::Ok();
    }
    // This stat follows links: a link to a regular file is packed with the size and contents of
    // its target, while a link to a folder, a socket or a device ends the walk with an error.
    if (::stat(path.c_str(), &st) != 0) return ErrnoError("stat", path, errno);
    if (!S_ISREG(st.st_mode)) return Error::Invalid(path + " is not a regular file");
    // Checked before adding, so a huge tree stops early. The record count has only 16 bits.
    if (out->size() >= kMaxBundleFiles) {
      return Error::Make(ErrorKind::kTooLarge, "a bundle holds at most 65535 files");
    }
    out->push_back(File{path, Recorded(path), static_cast<uint64_t>(st.st_size)});
    return Status::Ok();
  }
};

// Writes `data` to a new file through the rate-limited writer.
Status WriteNewFile(const std::string& path, std::string_view data, mode_t mode, double rate) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return ErrnoError("open", path, errno);
  utils::rate_io::FdWriter fw(fd);
  utils::rate_io::Writer w(fw);
  w.SetRateLimit(rate);
  auto r = w.Write(data);
  // The descriptor is closed before either result is looked at, so no path leaks it. A write error
  // takes precedence over one from close, which can itself report data that did not reach the
  // file.
  int c = ::close(fd);
  if (!r.ok()) return r.status;
  if (c != 0) return ErrnoError("close", path, errno);
  return Status::Ok();
}

// Reads exactly n bytes at off; ShortBundle() when the file ends first.
Status ReadExact(int fd, char* buf, size_t n, uint64_t off, const std::string& path) {
  // pread may return fewer bytes than asked for, so the loop continues from `got`. It takes
  // explicit offsets and leaves the descriptor's own position alone. With n = 0 nothing is read
  // and the result is Ok.
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, buf + got, n - got, static_cast<off_t>(off + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("read", path, errno);
    }
    if (r == 0) return ShortBundle();
    got += static_cast<size_t>(r);
  }
  return Status::Ok();
}

// Copies exactly `size` bytes of `src` (from `off`) to the writer.
Status CopyRange(int src, uint64_t off, uint64_t size, const std::string& src_path, utils::rate_io::Writer& w,
                 std::vector<char>& buf) {
  uint64_t done = 0;
  while (done < size) {
    // The last piece is cut to what remains: 40,000 bytes through a 16,384-byte buffer go as
    // 16,384, 16,384 and 7,232. The buffer must not be empty, or the loop would make no progress.
    size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), size - done));
    auto s = ReadExact(src, buf.data(), n, off + done, src_path);
    if (!s.ok()) return s;
    auto r = w.Write(std::string_view(buf.data(), n));
    if (!r.ok()) return r.status;
    done += n;
  }
  return Status::Ok();
}

// At most 18 digits, so that IncrementPiece can convert the number and add one without overflow.
bool AllDigits(std::string_view s) {
  return !s.empty() && s.size() <= 18 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Gives at least one piece, even for an empty string, so callers may use the first and last piece
// without a check.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t i = 0;
  for (;;) {
    size_t j = s.find(sep, i);
    out.push_back(s.substr(i, j == std::string::npos ? std::string::npos : j - i));
    if (j == std::string::npos) break;
    i = j + 1;
  }
  return out;
}

std::string Join(const std::vector<std::string>& parts, char sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// a -> a-1, a-1 -> a-2, a-b -> a-b-1, a-b-7 -> a-b-8.
std::string IncrementPiece(const std::string& piece) {
  auto parts = Split(piece, '-');
  // A piece that is nothing but a number is a name, not a counter: "2020" becomes "2020-1", not
  // "2021".
  if (parts.size() > 1 && AllDigits(parts.back())) {
    parts.back() = std::to_string(std::stoull(parts.back()) + 1);
    return Join(parts, '-');
  }
  return piece + "-1";
}

// The next candidate of a relative path (no leading slash).
std::string NextVariant(const std::string& rel) {
  if (rel.find('/') == std::string::npos) {
    // The counter goes before the first dot, so "a.tar.gz" becomes "a-1.tar.gz" and keeps its
    // whole extension.
    auto pieces = Split(rel, '.');
    pieces[0] = IncrementPiece(pieces[0]);
    return Join(pieces, '.');
  }
  auto elems = Split(rel, '/');
  // In a deeper path the top folder is renamed, not the file: "docs/x" becomes "docs-1/x".
  elems[0] = IncrementPiece(elems[0]);
  return Join(elems, '/');
}

struct Header {
  std::vector<File> files;
  uint64_t data_start = 0;
};

// Parses the records of an open bundle and checks that the file holds all
// the contents they announce.
Result<Header> ParseHeader(int fd, const std::string& path) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return ErrnoError("stat", path, errno);
  const uint64_t file_size = static_cast<uint64_t>(st.st_size);
  unsigned char head[4];
  uint64_t pos = 4;  // the first four bytes are not examined
  auto s = ReadExact(fd, reinterpret_cast<char*>(head), 4, pos, path);
  if (!s.ok()) return s.error();
  pos += 4;
  const size_t n = GetU16(head);
  Header h;
  h.files.reserve(n);
  std::string value;
  for (size_t i = 0; i < n; ++i) {
    unsigned char tl[4];
    s = ReadExact(fd, reinterpret_cast<char*>(tl), 4, pos, path);
    // A file that ends where a record should begin is also reported as a bad head tag.
    if (!s.ok() || GetU16(tl) != 1) return FormatError("UnappendError: Invalid head tag");
    const size_t len = GetU16(tl + 2);
    pos += 4;
    value.resize(len);
    s = ReadExact(fd, value.data(), len, pos, path);
    if (!s.ok()) return s.error();
    // The padding is skipped without being read. If it is missing at the end of the file, `pos`
    // passes the file size and the final check catches it.
    pos += len + (4 - len % 4) % 4;
    // The three inner elements, in memory.
    std::string_view inner[3];
    size_t at = 0;
    for (int k = 0; k < 3; ++k) {
      if (value.size() - at < 4) return ShortValue();
      auto* p = reinterpret_cast<const unsigned char*>(value.data() + at);
      // The elements must come in the order path, size, mode, with types 2, 3 and 4.
      if (GetU16(p) != 2 + k) return FormatError("UnappendError: Invalid tag in TLV");
      const size_t l = GetU16(p + 2);
      at += 4;
      if (value.size() - at < l) return ShortValue();
      inner[k] = std::string_view(value).substr(at, l);
      // Padding may be missing after the last inner element. Without the limit `at` would pass the
      // end, and the unsigned `value.size() - at` would wrap to a huge number.
      at += std::min(value.size() - at, l + (4 - l % 4) % 4);
    }
    if (inner[1].size() < 4) return FormatError("UnappendError: size element shorter than 4 bytes");
    auto* z = reinterpret_cast<const unsigned char*>(inner[1].data());
    // Only the low four bytes carry the size; what follows them in the element is ignored.
    uint64_t size = uint64_t(z[0]) | uint64_t(z[1]) << 8 | uint64_t(z[2]) << 16 | uint64_t(z[3]) << 24;
    // The path is copied because the `inner` views point into `value`, which the next record
    // overwrites.
    h.files.push_back(File{"", std::string(inner[0]), size});
  }
  h.data_start = pos;
  uint64_t total = 0;
  // The sum can't overflow: at most 65,535 sizes below 2^32 stay under 2^48.
  for (const auto& f : h.files) total += f.size;
  // `pos` is compared first so that the subtraction can't wrap. Extra bytes after the last content
  // are accepted.
  if (pos > file_size || file_size - pos < total) return ShortBundle();
  return h;
}

}  // namespace

Result<std::string> BundleHeader(const std::vector<File>& files) {
  if (files.size() > kMaxBundleFiles) {
    return Error::Make(ErrorKind::kTooLarge, "a bundle holds at most 65535 files, not " + std::to_string(files.size()));
  }
  // The explicit length is needed because the literal begins with a zero byte and would otherwise
  // give an empty string.
  std::string out("\x00\x04\x00\x00", 4);
  PutU16(out, static_cast<uint32_t>(files.size()));
  PutU16(out, 0);
  std::string rec;
  for (const auto& f : files) {
    if (f.size > kMaxBundleFileSize) {
      return Error::Make(ErrorKind::kTooLarge, f.path + ": a bundle holds files below 4 GiB only");
    }
    // The record's own length must fit in 16 bits. Besides the padded path it holds 24 bytes: 4
    // for the path's head, 12 for the size element and 8 for the mode. 65,508 + 24 = 65,532 fits;
    // one more path byte pads to 65,512 and makes 65,536.
    if (f.path.size() > kMaxBundlePath) {
      return Error::Make(ErrorKind::kTooLarge, "a bundle path holds at most 65508 bytes");
    }
    rec.clear();
    PutElement(rec, 2, f.path);
    std::string sz;
    PutU32LE(sz, static_cast<uint32_t>(f.size));
    PutU32LE(sz, 0);
    PutElement(rec, 3, sz);
    std::string mode;
    PutU32LE(mode, kFileMode);
    PutElement(rec, 4, mode);
    // For "/a.txt" the inner elements take 12, 12 and 8 bytes, so the record takes 4 + 32 = 36,
    // and with it alone the contents start at offset 44.
    PutElement(out, 1, rec);
  }
  return out;
}

Result<std::string> FreePath(const std::string& dir, const std::string& rel) {
  auto first = utils::path::JoinUnder(dir, rel);
  if (!first.ok()) return first.error();
  // Leading slashes must go, or the first element that NextVariant counts up would be empty and
  // "/docs/x" would become "-1/docs/x".
  std::string cand = utils::path::Clean(rel);
  while (!cand.empty() && cand.front() == '/') cand.erase(0, 1);
  std::string joined = *first;
  for (int tries = 0; Exists(joined); ++tries) {
    if (tries >= 1000000) return Error::Make(ErrorKind::kDuplicate, "no free name for " + rel);
    cand = NextVariant(cand);
    // Each candidate is joined and checked afresh, since a changed first element leads through a
    // different folder.
    auto j = utils::path::JoinUnder(dir, cand);
    if (!j.ok()) return j.error();
    joined = *j;
  }
  return joined;
}

Result<std::string> Append(const std::vector<std::string>& paths, const std::string& bundle_path,
                           const std::string& tmp_base, const std::string& base_dir, double rate) {
  // All sources are measured and the header is built before anything is created, so an unreadable
  // source or a broken limit leaves nothing behind.
  std::vector<File> files;
  for (const auto& p : paths) {
    Gather g{AbsoluteClean(p), base_dir, &files};
    auto s = g.Walk(g.top);
    if (!s.ok()) return s.error();
  }
  auto header = BundleHeader(files);
  if (!header.ok()) return header.error();

  // The header is written in a fresh temporary folder and moved into place,
  // then the contents are appended at the final path.
  auto tmp = MakeUniqueDir(tmp_base.empty() ? "./.tmp" : tmp_base);
  if (!tmp.ok()) {
    TLOGF_ERROR("[getUniqueTmpfilePath] failed to mkdir for path: %s, err: %s", tmp_base.c_str(),
                tmp.error().ToString().c_str());
    return tmp.error();
  }
  std::string abs_bundle = AbsoluteClean(bundle_path);
  auto final_path = FreePath(ParentOf(abs_bundle), LastElement(abs_bundle));
  if (!final_path.ok()) return final_path.error();
  std::string tmp_header = *tmp + "/header";
  auto s = WriteNewFile(tmp_header, *header, 0755, rate);
  if (s.ok()) s = MoveFolderToDstPath(*tmp, "header", *final_path, true);
  if (!s.ok()) return s.error();

  // O_APPEND puts the contents after the header already in the file.
  int out = ::open(final_path->c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (out < 0) return ErrnoError("open", *final_path, errno);
  utils::rate_io::FdWriter fw(out);
  utils::rate_io::Writer w(fw);
  w.SetRateLimit(rate);
  std::vector<char> buf(1 << 20);
  // Must run in the order of the header, since a reader finds each content only by its position.
  for (const auto& f : files) {
    int in = ::open(f.abs.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
      s = ErrnoError("open", f.abs, errno);
      break;
    }
    // Exactly the recorded size: a file that shrank since it was measured
    // would shift every later file of the bundle.
    s = CopyRange(in, 0, f.size, f.abs, w, buf);
    ::close(in);  // read-only
    if (!s.ok()) {
      // ReadExact reports an early end as a damaged bundle, but here the file being read is a
      // source, so the error is replaced.
      if (s.error().kind == ErrorKind::kProtocol) s = Error::Make(ErrorKind::kIo, f.abs + " shrank while it was packed");
      break;
    }
  }
  if (::close(out) != 0 && s.ok()) s = ErrnoError("close", *final_path, errno);
  if (!s.ok()) {
    TLOGF_ERROR("[Append] writing bundle %s failed: %s", final_path->c_str(), s.error().ToString().c_str());
    return s.error();
  }
  return *final_path;
}

Result<std::vector<File>> ReadBundleHeader(const std::string& bundle_path) {
  int fd = ::open(bundle_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoError("open", bundle_path, errno);
  auto h = ParseHeader(fd, bundle_path);
  ::close(fd);  // read-only
  if (!h.ok()) return h.error();
  return std::move(h->files);
}

Result<std::vector<File>> Unappend(const std::string& bundle_path, const std::string& tmp_base,
                                   const std::string& dst_dir, double rate) {
  int fd = ::open(bundle_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoError("open", bundle_path, errno);
  // Closes the bundle on each of the many ways out below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }  // read-only: nothing to lose
  } closer{fd};
  auto h = ParseHeader(fd, bundle_path);
  if (!h.ok()) return h.error();
  const std::string dst = AbsoluteClean(dst_dir);
  // Every recorded path is checked before anything is written.
  for (const auto& f : h->files) {
    auto j = utils::path::JoinUnder(dst, f.path);
    if (!j.ok()) {
      TLOGF_ERROR("[Unappend] refused record %s of %s: %s", f.path.c_str(), bundle_path.c_str(),
                  j.error().message.c_str());
      return j.error();
    }
  }
  auto tmp = MakeUniqueDir(tmp_base.empty() ? "./.tmp" : tmp_base);
  if (!tmp.ok()) {
    TLOGF_ERROR("Failed to generate unique temp path for %s\tErr: %s", tmp_base.c_str(),
                tmp.error().ToString().c_str());
    return tmp.error();
  }
  auto mk = MkdirAll(dst);
  if (!mk.ok()) return mk.error();

  std::vector<File> out;
  out.reserve(h->files.size());
  std::vector<char> buf(kReadBuffer);
  uint64_t pos = h->data_start;
  for (size_t i = 0; i < h->files.size(); ++i) {
    const File& rec = h->files[i];
    // Chosen inside the loop, once earlier files are in place, so two records of "/a.txt" become
    // a.txt and a-1.txt. Each file is decided alone: if only docs/x is taken, docs/y keeps its
    // folder.
    auto dest = FreePath(dst, rec.path);
    if (!dest.ok()) return dest.error();
    // The temporary name is the record's index, so recorded paths play no part in it and can't
    // collide there.
    std::string part = *tmp + "/" + std::to_string(i);
    int wfd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    if (wfd < 0) {
      auto e = ErrnoError("open", part, errno);
      TLOGF_ERROR("[Unappend] Error opening file to write, err: %s", e.ToString().c_str());
      return e;
    }
    utils::rate_io::FdWriter fw(wfd);
    utils::rate_io::Writer w(fw);
    w.SetRateLimit(rate);
    auto s = CopyRange(fd, pos, rec.size, bundle_path, w, buf);
    if (::close(wfd) != 0 && s.ok()) s = ErrnoError("close", part, errno);
    if (!s.ok()) {
      TLOGF_ERROR("[Unappend] Error writing file %s to dstPath: %s, err: %s", rec.path.c_str(), dst.c_str(),
                  s.error().ToString().c_str());
      return s.error();
    }
    // With contents starting at 44 and sizes 10 and 20, the files are read from 44 and 54.
    pos += rec.size;
    s = MkdirAll(ParentOf(*dest));
    // The temporary folder stays, because the next records are still written there.
    if (s.ok()) s = MoveFolderToDstPath(*tmp, std::to_string(i), *dest, false);
    if (!s.ok()) return s.error();
    out.push_back(File{*dest, rec.path, rec.size});
  }
  // All files are in place by now, so a failed clean-up is only logged.
  auto rm = RemoveAll(*tmp);
  if (!rm.ok()) TLOGF_ERROR("[Unappend] failed to remove folder %s, err: %s", tmp->c_str(), rm.error().ToString().c_str());
  TLOGF_DEBUG("[Unappend] succeeded with srcFile: %s, dstPath: %s, tmpDir: %s, fileCount recorded: %zu, fileCount extracted: %zu",
              bundle_path.c_str(), dst.c_str(), tmp->c_str(), h->files.size(), out.size());
  return out;
}

Result<bool> DirNotEmpty(const std::string& dir) {
  auto names = ListNames(dir, true);
  if (!names.ok()) return names.error();
  for (size_t i = 0; i < names->size(); ++i) {
    std::string p = dir + "/" + (*names)[i];
    struct stat st;
    // lstat makes a link count as an entry that is not a folder, even when it points to one.
    if (::lstat(p.c_str(), &st) != 0) return ErrnoError("stat", p, errno);
    if (!S_ISDIR(st.st_mode)) {
      TLOGF_DEBUG("[DirNotEmpty] dirPath %s not empty with entry: %s", dir.c_str(), (*names)[i].c_str());
      return true;
    }
    auto sub = DirNotEmpty(p);
    // Goes on to the next name only after a subfolder without files. An error or a find ends the
    // search at once.
    if (!sub.ok() || *sub || i + 1 == names->size()) return sub;
  }
  return false;
}

Status MoveFolderToDstPath(const std::string& tmp_dir, const std::string& rel, const std::string& dst,
                           bool remove_tmp) {
  std::string src = tmp_dir + "/" + rel;
  if (!Exists(src)) {
    // Exists gives only yes or no, so the error is built with ENOENT.
    auto e = ErrnoError("stat", src, ENOENT);
    TLOGF_ERROR("[MoveFolderToDstPath] failed to get stat for file: %s, err: %s", src.c_str(), e.ToString().c_str());
    return e;
  }
  if (!Exists(dst)) {
    auto s = MkdirAll(ParentOf(dst));
    if (!s.ok()) {
      TLOGF_ERROR("[MoveFolderToDstPath] failed to mkdir for path: %s dir: %s, err: %s", dst.c_str(),
                  ParentOf(dst).c_str(), s.error().ToString().c_str());
      return s;
    }
  }
  auto s = MovePath(src, dst);
  if (!s.ok()) {
    TLOGF_ERROR("[MoveFolderToDstPath] failed to mv %s to %s, err: %s", src.c_str(), dst.c_str(),
                s.error().ToString().c_str());
    return s;
  }
  if (!remove_tmp) return Status::Ok();
  // The move is already done, so an unreadable `tmp_dir`, or one that still holds files, is logged
  // and counts as success. Empty subfolders don't prevent removal. A failed removal is returned to
  // the caller.
  auto files = DirNotEmpty(tmp_dir);
  if (!files.ok()) {
    TLOGF_ERROR("[MoveFolderToDstPath] read dir of tmpDir %s err: %s", tmp_dir.c_str(),
                files.error().ToString().c_str());
    return Status::Ok();
  }
  if (*files) {
    TLOGF_WARNING("[MoveFolderToDstPath] tmpDir %s unexpectedly contains valid files, skip removing for security",
                  tmp_dir.c_str());
    return Status::Ok();
  }
  auto rm = RemoveAll(tmp_dir);
  if (!rm.ok()) {
    TLOGF_ERROR("[MoveFolderToDstPath] failed to remove folder %s, err: %s", tmp_dir.c_str(),
                rm.error().ToString().c_str());
  }
  return rm;
}

}  // namespace tarni::archive::store
