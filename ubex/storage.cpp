// Standard storage (local folder; a file per segment or one whole file at
// segment offsets) and dummy storage.
#include "ubex/storage.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr char kStorageName[] = "StdStorage";
constexpr int kPathMax = 4096;

struct StdFile {
  FILE* fp;
  int64_t base;
  int flags;
  char name[UBEX_NAME_MAX + 1];
};

const StdStorageInfo* Info(void* priv) { return static_cast<const StdStorageInfo*>(priv); }

bool WholeFileAccess(int flags) { return (flags & UBEX_IO_WHOLE_FILE) != 0; }

// Whether the object lives inside the one whole file (segment mapping).
bool Sliced(const StdStorageInfo* info, int flags) {
  return !WholeFileAccess(flags) && info->is_no_slice != 0;
}

// In whole-file mode, a name must map onto one of the file's segments; a
// number outside the range would map to offset 0 or past the end.
bool SegmentInRange(const StdStorageInfo* info, const char* name) {
  int no = get_seg_no(name);
  if (no < 0 || info->seg_cnt <= 0) return false;
  int64_t first = info->seg_start_no;
  return no >= first && static_cast<int64_t>(no) < first + info->seg_cnt;
}

// Path of an object, with every check of the name; false when refused.
bool Resolve(const char* name, int flags, const StdStorageInfo* info, char* path) {
  if (get_filename(name, flags, info, path, kPathMax) != 0) return false;
  if (Sliced(info, flags) && !SegmentInRange(info, name)) {
    std::fprintf(stderr, "%s: segment of %s out of range\n", kStorageName, name);
    return false;
  }
  return true;
}

// Size of a segment of the whole file, from the description alone.
int64_t SegmentSize(const StdStorageInfo* info, const char* name) {
  int no = get_seg_no(name);
  int last = info->seg_start_no + info->seg_cnt - 1;
  if (no == last && no != info->seg_start_no)
    return info->filesize - get_seg_offset(no, info->seg_start_no, info->seg_per_size);
  return static_cast<int64_t>(info->seg_per_size);
}

int my_create(const char* name, int64_t size, int flags, void* priv) {
  const StdStorageInfo* info = Info(priv);
  std::fprintf(stderr, "%s %s, name:%s, size:%ld, flags:%d %p\n", kStorageName, "my_create",
               name ? name : "", static_cast<long>(size), flags, priv);
  char path[kPathMax];
  if (!info || !Resolve(name, flags, info, path)) return -1;
  int64_t reserve = size;
  if (Sliced(info, flags)) {
    // A segment of the whole file takes exactly its own bytes: a transfer
    // that announces another size would write into the next segment (or
    // past the file). A size of 0 is a download that does not know the
    // size yet; it writes nothing beyond what the peer's size allows,
    // which is checked again once that size is known.
    const int64_t want = SegmentSize(info, name);
    if (size != 0 && size != want) {
      std::fprintf(stderr, "%s: size %lld of %s differs from its segment's %lld\n", kStorageName,
                   static_cast<long long>(size), name, static_cast<long long>(want));
      return -1;
    }
    std::fprintf(stderr, "no slice file\n");
    reserve = info->filesize;
  }
  // Exclusive creation: an existing file (another segment's task may be
  // writing into it) is left as it is, never truncated.
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return errno == EEXIST ? 0 : -1;
  // Made here. A segment's file is shared by the transfers of all its
  // segments, so it is never reported as the caller's own.
  const int made = (flags & UBEX_IO_CREATE_NEW) != 0 && !Sliced(info, flags) ? 1 : 0;
  // The reservation only keeps the file's blocks together (its failure is
  // logged, nothing more). On tmpfs it keeps nothing together and costs as
  // much as writing the whole file: every page is allocated and zeroed
  // before the call returns, and an upload's blocks that arrive meanwhile
  // find no open file and are sent again (a third of a 4 GiB put). There
  // the file only takes its size.
  struct statfs fs {};
  if (reserve > 0 && fstatfs(fd, &fs) == 0 && fs.f_type == TMPFS_MAGIC) {
    if (ftruncate(fd, reserve) != 0) std::fprintf(stderr, "ftruncate: %s\n", std::strerror(errno));
    reserve = 0;
  }
  if (reserve > 0) {
    std::fprintf(stderr, "%s seek size:%lld\n", "my_create", static_cast<long long>(reserve));
    int e = posix_fallocate(fd, 0, reserve);
    if (e != 0) std::fprintf(stderr, "fallocate: %s\n", std::strerror(e));
  }
  return close(fd) == 0 ? made : -1;
}

int my_remove(const char* name, int flags, void* priv) {
  const StdStorageInfo* info = Info(priv);
  char path[kPathMax];
  bool ok = info && Resolve(name, flags, info, path);
  std::fprintf(stderr, "%s %s, name:%s, flags:%d, %p, filename:%s\n", kStorageName, "my_remove",
               name ? name : "", flags, priv, ok ? path : "");
  if (!ok) return -1;
  if (unlink(path) == 0) return 0;
  std::fprintf(stderr, "errno:%d\n", errno);
  return errno ? errno : -1;
}

int my_stat(const char* name, int flags, int64_t* size, void* priv) {
  const StdStorageInfo* info = Info(priv);
  std::fprintf(stderr, "%s %s, name:%s, flags:%d, %p\n", kStorageName, "my_stat", name ? name : "",
               flags, priv);
  char path[kPathMax];
  if (!info || !size || !Resolve(name, flags, info, path)) return -1;
  if (!Sliced(info, flags)) {
    FILE* fp = std::fopen(path, "rb");
    if (!fp) {
      std::fprintf(stderr, "stat: open %s failed\n", path);
      return -1;
    }
    int64_t len = -1;
    if (fseeko(fp, 0, SEEK_END) == 0) len = ftello(fp);
    std::fclose(fp);
    if (len < 0) return -1;
    *size = len;
    return 0;
  }
  *size = SegmentSize(info, name);
  return 0;
}

void* my_open(const char* name, int flags, void* priv) {
  const StdStorageInfo* info = Info(priv);
  std::fprintf(stderr, "%s %s, name:%s, flags:%d, %p\n", kStorageName, "my_open", name ? name : "",
               flags, priv);
  char path[kPathMax];
  if (!info || !Resolve(name, flags, info, path)) return nullptr;
  int mode = flags & UBEX_IO_MODE_MASK;
  FILE* fp = nullptr;
  if (mode == UBEX_IO_READ) {
    fp = std::fopen(path, "rbe");
  } else if (mode == UBEX_IO_WRITE) {
    if (Sliced(info, flags)) {
      // A segment of the shared whole file: emptying the file would destroy
      // the other segments, so open it for update (creating it if needed).
      int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
      if (fd >= 0 && !(fp = fdopen(fd, "r+b"))) close(fd);
    } else {
      fp = std::fopen(path, "wbe");
    }
  } else if (mode == UBEX_IO_READWRITE) {
    fp = std::fopen(path, "r+be");
  }
  if (!fp) {
    std::fprintf(stderr, "open %s with mode:%d failed\n", path, mode);
    return nullptr;
  }
  auto* f = new (std::nothrow) StdFile{};
  if (!f) {
    std::fclose(fp);
    return nullptr;
  }
  f->fp = fp;
  f->base = Sliced(info, flags) ? get_seg_offset(get_seg_no(name), info->seg_start_no,
                                                 info->seg_per_size)
                                : 0;
  if (f->base != 0 && fseeko(fp, f->base, SEEK_SET) != 0) {
    std::fclose(fp);
    delete f;
    return nullptr;
  }
  f->flags = flags;
  std::snprintf(f->name, sizeof(f->name), "%s", name);
  std::fprintf(stderr, "%s filename:%s offset:%d\n", "my_open", path, static_cast<int>(f->base));
  return f;
}

int my_close(void* file, void* /*priv*/) {
  std::fprintf(stderr, "in close\n");
  auto* f = static_cast<StdFile*>(file);
  if (!f) return 0;
  std::fprintf(stderr, "%s %s %s\n", kStorageName, "my_close", f->name);
  int r = 0;
  if (f->fp) {
    // A failed flush or close means written data may be lost: say so.
    if (std::fflush(f->fp) != 0) r = -1;
    if (std::fclose(f->fp) != 0) r = -1;
    std::fprintf(stderr, "fp closed\n");
  }
  delete f;
  return r;
}

int64_t my_read(void* file, void* buf, int64_t len, void*) {
  auto* f = static_cast<StdFile*>(file);
  if (!f || !f->fp || len < 0) return -1;
  return static_cast<int64_t>(std::fread(buf, 1, static_cast<size_t>(len), f->fp));
}

int64_t my_write(void* file, const void* data, int64_t len, void*) {
  auto* f = static_cast<StdFile*>(file);
  if (!f || !f->fp || len < 0) return -1;
  return static_cast<int64_t>(std::fwrite(data, 1, static_cast<size_t>(len), f->fp));
}

int my_seek(void* file, int64_t offset, int origin, void*) {
  auto* f = static_cast<StdFile*>(file);
  if (!f || !f->fp) return -1;
  int whence = origin == UBEX_SEEK_CUR ? SEEK_CUR : origin == UBEX_SEEK_END ? SEEK_END : SEEK_SET;
  return fseeko(f->fp, offset + f->base, whence) == 0 ? 0 : -1;
}

int64_t my_read_at(void* file, int64_t offset, void* buf, int64_t len, void*) {
  auto* f = static_cast<StdFile*>(file);
  if (!f || !f->fp || len < 0 || offset < 0) return -1;
  if (fseeko(f->fp, offset + f->base, SEEK_SET) != 0) return -1;
  return static_cast<int64_t>(std::fread(buf, 1, static_cast<size_t>(len), f->fp));
}

int64_t my_write_at(void* file, int64_t offset, const void* data, int64_t len, void*) {
  auto* f = static_cast<StdFile*>(file);
  if (!f || !f->fp || len < 0 || offset < 0) return -1;
  if (fseeko(f->fp, offset + f->base, SEEK_SET) != 0) return -1;
  return static_cast<int64_t>(std::fwrite(data, 1, static_cast<size_t>(len), f->fp));
}

// ---- dummy storage ----
const char kDummyHandle[] = "dummy io handle";

int d_create(const char*, int64_t, int, void*) { return 0; }
int d_delete(const char*, int, void*) { return 0; }
int d_stat(const char*, int, int64_t* size, void* priv) {
  if (!size || !priv) return -1;
  *size = *static_cast<int64_t*>(priv);
  return 0;
}
void* d_open(const char*, int, void*) { return const_cast<char*>(kDummyHandle); }
int d_close(void*, void*) { return 0; }
int64_t d_read(void*, void*, int64_t len, void*) { return len; }
int64_t d_write(void*, const void*, int64_t len, void*) { return len; }
int d_seek(void*, int64_t, int, void*) { return 0; }
int64_t d_read_at(void*, int64_t, void*, int64_t len, void*) { return len; }
int64_t d_write_at(void*, int64_t, const void*, int64_t len, void*) { return len; }

bool ParseDecimal(const char* s, int* out) {
  if (!s || *s < '0' || *s > '9') return false;
  int64_t v = 0;
  for (; *s >= '0' && *s <= '9'; ++s) {
    v = v * 10 + (*s - '0');
    if (v > 0x7FFFFFFF) return false;
  }
  *out = static_cast<int>(v);
  return true;
}

}  // namespace

extern "C" {

int get_seg_no(const char* name) {
  if (!name) return -1;
  int no = -1;
  const char* dash = std::strchr(name, '-');
  if (dash) return ParseDecimal(dash + 1, &no) ? no : -1;
  if (std::strlen(name) == 32) return ParseDecimal(name + 28, &no) ? no : -1;
  return -1;
}

int64_t get_seg_offset(int no, int first, uint64_t size) {
  if (no < first) return 0;
  return static_cast<int64_t>(static_cast<uint64_t>(static_cast<int64_t>(no) - first) * size);
}

int ubex_storage_name_ok(const char* name, int flags) {
  if (!name || !*name) return 0;
  size_t n = strnlen(name, UBEX_NAME_MAX + 1);
  if (n > UBEX_NAME_MAX) return 0;
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return 0;
  if (name[0] == '.' && !(flags & UBEX_IO_WHOLE_FILE)) return 0;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c == '/' || c == '\\') return 0;
  }
  return 1;
}

int get_filename(const char* name, int flags, const StdStorageInfo* info, char* out,
                 int out_len) {
  if (!info || !out || out_len <= 0 || !ubex_storage_name_ok(name, flags)) return -1;
  const char* file = name;
  if (!WholeFileAccess(flags) && info->is_no_slice) {
    file = info->filename;
    if (!ubex_storage_name_ok(file, UBEX_IO_WHOLE_FILE)) return -1;
  }
  int n = std::snprintf(out, static_cast<size_t>(out_len), "%s/%s", info->path, file);
  if (n < 0 || n >= out_len) return -1;
  if (!WholeFileAccess(flags)) std::fprintf(stderr, "%s, %s: %s\n", kStorageName, "get_filename", out);
  return 0;
}

StorageOps* std_storage_new(const StdStorageInfo* info) {
  if (!info) return nullptr;
  auto* ops = new (std::nothrow) StorageOps{};
  if (!ops) {
    std::fprintf(stderr, "new std storage failed\n");
    return nullptr;
  }
  auto* priv = new (std::nothrow) StdStorageInfo(*info);
  if (!priv) {
    delete ops;
    return nullptr;
  }
  priv->path[sizeof(priv->path) - 1] = 0;
  priv->filename[sizeof(priv->filename) - 1] = 0;
  *ops = StorageOps{my_create, my_remove, my_stat, my_open, my_close, my_read,
                    my_write,  my_seek,   my_read_at, my_write_at, priv};
  std::fprintf(stderr, "[storage new] %p, path:%s\n", static_cast<void*>(ops), priv->path);
  return ops;
}

int std_storage_set(StorageOps* ops, const StdStorageInfo* info) {
  if (!ops || !info) return -1;
  if (ops->pPrivData) {
    auto* priv = static_cast<StdStorageInfo*>(ops->pPrivData);
    *priv = *info;
    priv->path[sizeof(priv->path) - 1] = 0;
    priv->filename[sizeof(priv->filename) - 1] = 0;
  }
  return 0;
}

void std_storage_free(StorageOps* ops) {
  std::fprintf(stderr, "[storage free] %p\n", static_cast<void*>(ops));
  if (!ops) return;
  auto* priv = static_cast<StdStorageInfo*>(ops->pPrivData);
  if (priv && priv->is_no_slice && priv->filemode != 0) {
    char path[kPathMax];
    int n = std::snprintf(path, sizeof(path), "%s/%s", priv->path, priv->filename);
    if (n > 0 && n < kPathMax) chmod(path, static_cast<mode_t>(priv->filemode));
  }
  delete priv;
  delete ops;
}

StorageOps* dummy_storage_new(int64_t size) {
  auto* ops = new (std::nothrow) StorageOps{};
  auto* cell = new (std::nothrow) int64_t(size);
  if (!ops || !cell) {
    std::fprintf(stderr, "new dummy storage failed\n");
    delete ops;
    delete cell;
    return nullptr;
  }
  *ops = StorageOps{d_create, d_delete, d_stat,    d_open,     d_close, d_read,
                    d_write,  d_seek,   d_read_at, d_write_at, cell};
  return ops;
}

void dummy_storage_free(StorageOps* ops) {
  if (!ops) return;
  delete static_cast<int64_t*>(ops->pPrivData);
  delete ops;
}

}  // extern "C"
