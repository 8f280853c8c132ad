// The retrieve job: rebuilds archived files as files of a new package (a
// copy of one file, or a bundle of several), reports each to the zone, which
// answers its segment layout, and cuts it into segment files in the node's
// storage, announcing the first segment as soon as it is in place.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "archive/jobs/jobs.h"
#include "archive/store/bundle.h"
#include "archive/store/cipher.h"
#include "archive/store/fsutil.h"
#include "wire/transfer/segment_id.h"
#include "wire/transfer/storage_url.h"
#include "utils/utils/log/log.h"
#include "utils/utils/path/path.h"

namespace tarni::archive {

namespace {

using store::Adapter;
using store::ErrnoError;
using transfer::msg::AppendFile;
using transfer::msg::FileInfo;
using transfer::msg::FileSegment;
using transfer::msg::SegmentInfo;

// In storage type "s3" the id is turned end to end, so "abc123" gives "321cba"; other types use it
// as it stands. Both the storage URL sent to the zone and the folder the segments are written to
// go through here, so the two must keep agreeing.
std::string PackageFolder(const std::string& storage_type, const std::string& package_id) {
  std::string p = package_id;
  if (storage_type == "s3") std::reverse(p.begin(), p.end());
  return p;
}

// Reads exactly `n` bytes (fewer only at the end of the file: an error).
Status ReadFull(int fd, char* buf, size_t n, const std::string& path) {
  // One read may return less than asked, so the loop adds up the parts: a request for 10 bytes
  // answered with 6 asks again for 4 at buf + 6. A call interrupted by a signal is repeated, and n
  // of 0 succeeds without reading.
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, buf + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return ErrnoError("read", path, errno);
    if (r == 0) return Error::Make(ErrorKind::kIo, "read " + path + ": unexpected end of file");
    got += static_cast<size_t>(r);
  }
  return Status::Ok();
}

// The counterpart of ReadFull: a short write goes on from where it ended, so success means that
// all n bytes were taken by the system. They are not yet forced to disk; Slice does that with
// fsync.
Status WriteFull(int fd, const char* buf, size_t n, const std::string& path) {
  size_t put = 0;
  while (put < n) {
    ssize_t w = ::write(fd, buf + put, n - put);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return ErrnoError("write", path, errno);
    put += static_cast<size_t>(w);
  }
  return Status::Ok();
}

// The state of one retrieve job. It holds references to the job and the settings, so both must
// outlive it, and it changes the job's append files as it goes. Before Run is called, adapter and
// s3 must be set; Fail needs neither.
struct RetrieveRun {
  RetrieveData& job;
  const JobSettings& s;
  std::stop_token stop;
  // Built from s, which is declared above it and so is already bound here.
  ZoneClient zone{s};
  // Not owned: the caller keeps the adapter alive for the length of the run.
  Adapter* adapter = nullptr;
  bool s3 = false;

  // Copy (composition 0) or bundle (composition 4) of the append file's paths
  // into `made`.
  Status RetrieveFile(AppendFile& af, const std::string& pkg_dir, const std::string& made) {
    auto& info = af.info;
    // Composition 0 reads paths[0] below, so an empty list has to be turned away first.
    if (af.paths.empty()) return Error::Invalid("Retrieve error: paths cannot be empty");
    TLOGF_DEBUG("[retrieveFile] filename %s, file.Info.Path: %s, file.Info.AbsPath: %s", made.c_str(),
                info.profile.path.c_str(), info.profile.abs_path.c_str());
    // Every path lies below the archive root; the base the user browsed too.
    auto base = utils::path::JoinUnder(job.archive_path, job.cur_dir, true);
    if (!base.ok()) return Error::Invalid("cur_dir " + job.cur_dir + ": " + base.error().message);
    // From here on only the paths as returned by CheckUnder are used. One path that fails the
    // check fails the whole append file, even in composition 0, where only the first is copied.
    std::vector<std::string> paths;
    for (const auto& p : af.paths) {
      auto c = CheckUnder(job.archive_path, p);
      if (!c.ok()) return c.error();
      paths.push_back(*c);
    }
    if (auto s2 = store::MkdirAll(store::ParentOf(made)); !s2.ok()) return s2;
    if (info.profile.composition == 0) {
      const std::string& first = paths[0];
      std::string rel;
      // The character after the base must be a slash, so with base "/arc/docs" the path
      // "/arc/docs2/x" does not count as below it, while "/arc/docs/a/b.txt" gives "a/b.txt". A
      // base of "/" already ends in the slash and is cut by one character only.
      if (first.size() > base->size() && first.compare(0, base->size(), *base) == 0 &&
          (first[base->size()] == '/' || *base == "/"))
        rel = first.substr(*base == "/" ? 1 : base->size() + 1);
      else
        TLOGF_ERROR("[retrieveFile] error of getting relative path of %s with base of %s, err: not below it",
                    first.c_str(), base->c_str());
      std::string dir = store::ParentOf(rel);
      // The zone gets the folder relative to the browsed base, between slashes: a parent of "a"
      // becomes "/a/". It is set before the copy and reported later by RetrieveReady.
      info.profile.path = "/" + dir + "/";
      TLOGF_DEBUG("[retrieveFile] file.Info.Composition(0) copy from %s to %s, curDir: %s, new filePath: %s",
                  first.c_str(), made.c_str(), job.cur_dir.c_str(), info.profile.path.c_str());
      if (auto c = adapter->CopyFile(s3 ? ObjectKey(first) : first, made, false); !c.ok()) {
        TLOGF_ERROR("[retrieveFile] Error of CopyFile from %s to %s: %s", first.c_str(), made.c_str(),
                    c.error().ToString().c_str());
        return c;
      }
    } else if (info.profile.composition == 4) {
      // Stays empty unless objects are downloaded first, and so tells below whether there is a
      // folder to remove.
      std::string staging;
      std::string bundle_base = *base;
      if (s3) {
        auto st = GenUniqueFolderPath(pkg_dir, "s3tmp");
        if (!st.ok()) {
          TLOGF_ERROR("[retrieveFile] Error of GenUniqueFolderPath with tmpPkgDir '%s': %s", pkg_dir.c_str(),
                      st.error().ToString().c_str());
          return st.error();
        }
        staging = *st;
        // The bundle is built from local files, so each object or folder is first fetched below
        // staging under its full path, and its entry in paths is replaced by the local one.
        // Keeping the full path keeps files of the same name in different folders apart.
        for (size_t i = 0; i < paths.size(); ++i) {
          auto local = utils::path::JoinUnder(staging, paths[i]);
          // A path that cannot be joined and a download that fails both end up in c, so one branch
          // cleans up for both.
          Status c = local.ok() ? DownloadTree(paths[i], *local) : Status(local.error());
          if (!c.ok()) {
            TLOGF_ERROR("[retrieveFile] Error of CopyFile from %s to %s (tmpPaths[%zu]): %s", paths[i].c_str(),
                        local.ok() ? local->c_str() : "", i, c.error().ToString().c_str());
            (void)store::RemoveAll(staging);  // the job fails with the copy's error
            return c;
          }
          paths[i] = *local;
        }
        // The base moves along with the files: staging "/t/s" and base "/arc/docs" give
        // "/t/s/arc/docs", so the paths still lie below their base as before.
        bundle_base = utils::path::Clean(staging + "/" + *base);
      }
      TLOGF_DEBUG("[retrieveFile] filename: %s, tmpPkgDir: %s, curDir: %s", made.c_str(), pkg_dir.c_str(),
                  bundle_base.c_str());
      auto out = store::Append(paths, made, pkg_dir, bundle_base, s.max_writing_bytes_per_sec);
      // Removed before the result is looked at, so the downloaded copies go whether or not the
      // bundle succeeded. A failed removal is only logged.
      if (!staging.empty())
        if (auto r = store::RemoveAll(staging); !r.ok())
          TLOGF_ERROR("[retrieveFile] removing %s: %s", staging.c_str(), r.error().ToString().c_str());
      if (!out.ok()) {
        TLOGF_ERROR("[retrieveFile] appender.Append: %s", out.error().ToString().c_str());
        return out.error();
      }
      // The size check and the cutting below both open made, so a bundle under another name cannot
      // be used.
      if (*out != made) return Error::Internal("bundle written at " + *out + " instead of " + made);
    } else {
      return Error::Invalid("Retrieve error: expect file composition type of 0 or 4, not " +
                            std::to_string(info.profile.composition));
    }
    // The size reported to the zone is that of the file just made, not the one the job came with;
    // for a bundle it covers the whole package file.
    struct stat st;
    if (::stat(made.c_str(), &st) != 0) return ErrnoError("stat", made, errno);
    info.profile.size = static_cast<uint64_t>(st.st_size);
    return Status::Ok();
  }

  // An S3 path names an object, or a folder: every object below its prefix.
  Status DownloadTree(const std::string& path, const std::string& local) {
    // With any other adapter there are no keys or prefixes to look up, and the path is copied
    // directly.
    auto* a = dynamic_cast<store::S3Adapter*>(adapter);
    if (!a) return adapter->CopyFile(path, local, false);
    const std::string key = ObjectKey(path);
    auto h = a->client().Head(key);
    if (h.ok()) return a->Download(key, local);
    // Only a clear "not found" leads on to the folder listing. Any other error is returned, so
    // that a failed request is not taken for a folder.
    if (h.error().kind != ErrorKind::kNotFound) return h.error();
    // The closing slash keeps neighbours out: the prefix "docs/a/" matches "docs/a/x" but not
    // "docs/ab". An empty key stays empty and lists from the root.
    const std::string prefix = key.empty() || key.back() == '/' ? key : key + "/";
    auto all = a->client().ListAll(prefix, "");
    if (!all.ok()) return all.error();
    // Neither an object nor anything below the prefix: the path is reported as missing instead of
    // yielding an empty folder.
    if (all->objects.empty()) return Error::NotFound("no object " + key);
    if (auto m = store::MkdirAll(local); !m.ok()) return m;
    for (const auto& o : all->objects) {
      if (o.key == prefix) continue;  // the folder's marker object
      // The part after the prefix is the place below local: "docs/a/x/y.txt" with prefix "docs/a/"
      // lands at "x/y.txt". Joining through JoinUnder turns a key that cannot be placed there into
      // an error.
      auto dst = utils::path::JoinUnder(local, o.key.substr(prefix.size()));
      if (!dst.ok()) return dst.error();
      if (auto d = a->Download(o.key, *dst); !d.ok()) return d;
    }
    return Status::Ok();
  }

  // Posts one append file, with the size, path and storage filled in by the steps before, and
  // returns the zone's segment layout. A status outside 200 to 299 is an error that carries the
  // status as its code.
  Result<transfer::msg::SliceReq> RetrieveReady(const AppendFile& af) {
    transfer::msg::RetrieveReadyInfo r{"", {af}};
    auto rsp = zone.Post("/nodes/retrieve_ready", utils::json::Encode(r));
    if (!rsp.ok()) return rsp.error();
    if (rsp->status < 200 || rsp->status > 299)
      return Error::Make(ErrorKind::kUnavailable,
                         "retrieveReady() returned invalid http status code " + std::to_string(rsp->status),
                         rsp->status);
    transfer::msg::SliceReq out;
    if (auto d = utils::json::Decode(utils::http::FetchBody(*rsp), out); !d.ok()) return d.error();
    return out;
  }

  // One attempt: the segments cut in order; the result is the notice's
  // result after the last segment.
  Status Slice(const std::string& src, const std::string& seg_dir, const std::vector<FileSegment>& segs, bool encrypt,
               const std::function<Status()>& on_segment) {
    // One descriptor serves all segments and is never repositioned: each segment starts where the
    // one before ended. Sizes 10, 10 and 5 take bytes 0-9, 10-19 and 20-24, so the list must be in
    // file order. If the sizes add up to more than the file holds, ReadFull fails.
    int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return ErrnoError("open", src, errno);
    Status last = Status::Ok();
    std::string buf;
    for (const auto& seg : segs) {
      auto tmp = utils::path::JoinUnder(job.tmp_path, seg.id);
      if (!tmp.ok()) {
        ::close(in);
        return tmp.error();
      }
      const std::string dst = seg_dir + "/" + seg.id;
      // Truncating drops what an earlier attempt may have left under the same segment id.
      int out = ::open(tmp->c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      if (out < 0) {
        ::close(in);
        return ErrnoError("open", *tmp, errno);
      }
      Status st = Status::Ok();
      // off counts within the segment, not the source file. A segment of 10 bytes with chunks of 4
      // is handled as 4, 4 and 2; one of size 0 skips the loop and becomes an empty file.
      // slice_chunk_bytes must be above zero or off would not advance.
      for (uint64_t off = 0; st.ok() && off < seg.size; off += s.slice_chunk_bytes) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(seg.size - off, s.slice_chunk_bytes));
        buf.resize(n);
        st = ReadFull(in, buf.data(), n, src);
        if (!st.ok()) break;
        if (encrypt) {
          // Each chunk is enciphered by itself, with the segment id as input. The result replaces
          // buf, which is why the write below uses buf.size() and not n.
          auto e = store::CipherChunk(store::SegmentCipher(), seg.id, buf, store::CipherMode::kEncrypt);
          if (!e.ok()) {
            st = e.error();
            break;
          }
          buf = std::move(*e);
        }
        st = WriteFull(out, buf.data(), buf.size(), *tmp);
        if (!st.ok()) break;
        // On the disk before the next chunk is read, and before the file
        // is moved into place.
        if (::fsync(out) != 0) st = ErrnoError("fsync", *tmp, errno);
        // Called only once the chunk is synced; n is the number of bytes read from the source,
        // before any encryption.
        if (st.ok() && s.on_chunk) s.on_chunk(seg.id, off, n);
      }
      // The file is closed on every path, but a close error counts only when nothing failed
      // earlier, so the first cause is the one returned.
      if (::close(out) != 0 && st.ok()) st = ErrnoError("close", *tmp, errno);
      // The segment gets its final name only after every chunk and the close succeeded, so a
      // failed write does not put a partly filled file at dst.
      if (st.ok()) st = store::MovePath(*tmp, dst);
      if (!st.ok()) {
        // A temporary file that is already gone needs no removal, hence ENOENT is not logged.
        if (::unlink(tmp->c_str()) != 0 && errno != ENOENT)
          TLOGF_ERROR("removing %s: %s", tmp->c_str(), std::strerror(errno));
        ::close(in);
        return st;
      }
      // A failed notice does not stop the cutting, as the next segment tries it again. If it fails
      // after the first of three segments and succeeds after the second, the third returns success
      // and so does the whole attempt.
      last = on_segment();
    }
    ::close(in);
    return last;
  }

  Status PrepareSlice(const SegmentInfo& si, const std::string& made) {
    const FileInfo& f = si.append_file.info;
    const std::string pkg = PackageFolder(job.storage_type, f.package_id);
    // With a nonzero storage_mode the folder follows the file's profile path, otherwise its id;
    // either way it has to stay below the package folder's root, mnt_path.
    auto seg_dir = utils::path::JoinUnder(job.mnt_path, pkg + "/" + (f.storage_mode != 0 ? f.profile.path : f.id));
    if (!seg_dir.ok()) return seg_dir.error();
    for (const auto& seg : si.segments) {
      auto idx = transfer::msg::ParseSegmentIndex(seg.id, 0);
      // Slice appends the segment id to the folder as plain text, so it must belong to this file:
      // for file id F, "F-3" has the right start and "G-3" is refused. All ids are checked before
      // the first folder or file is created.
      if (!idx.ok() || seg.id.rfind(f.id + "-", 0) != 0 || idx.index < 0)
        return Error::Invalid("bad segment id " + seg.id + " of file " + f.id);
    }
    if (auto m = store::MkdirAll(*seg_dir, 0755); !m.ok()) return m;
    // Only the value 5 turns encryption on; with any other the segments hold the bytes as read.
    const bool encrypt = f.profile.encryption_type == 5;
    // Kept outside the attempts, so once the zone has taken the notice, a later attempt cuts the
    // segments again without announcing them a second time.
    bool notified = false;
    auto notify = [&]() -> Status {
      if (notified) return Status::Ok();
      auto n = zone.NotifyTransfer("segment_ready", job.user_id, f.package_id, f.id);
      if (!n.ok()) {
        TLOGF_ERROR("notify transfer finish slicing early, err: %s", n.error().ToString().c_str());
        return n;
      }
      TLOGF_DEBUG("[prepareSlice], notify transfer svc a segment is ready for pkgID: %s, fileID: %s",
                  f.package_id.c_str(), f.id.c_str());
      notified = true;
      return Status::Ok();
    };
    // An empty file has no segments: it is ready at once.
    if (si.segments.empty()) return notify();
    Status st;
    // Each attempt reopens the source and starts again at the first segment. A notice still
    // failing after the last segment also counts as a failed attempt and repeats the cutting.
    for (int attempt = 0; attempt < 3; ++attempt) {
      st = Slice(made, *seg_dir, si.segments, encrypt, notify);
      if (st.ok()) return st;
      // The third error is not logged here: it is returned, and Fail logs it.
      if (attempt < 2) TLOGF_ERROR("[Archive Manager] Error: failed #%d, error message: %s", attempt, st.error().ToString().c_str());
    }
    return st;
  }

  // The order matters: the file is made first, so that its size and path are known, then reported,
  // and only the zone's answer says how to cut it. info refers into the job, so each step sees
  // what the one before wrote.
  Status ProcessAppendFile(AppendFile& af, const std::string& pkg_dir) {
    auto& info = af.info;
    // Ids and name become parts of paths below, so they are checked before anything is created.
    if (!IsRecordId(info.id) || !IsRecordId(info.package_id)) return Error::Invalid("file and package ids must be 24 hex digits");
    if (!IsOneElement(info.profile.name)) return Error::Invalid("bad file name " + info.profile.name);
    const std::string made = pkg_dir + "/" + info.id + "/" + info.profile.name;
    if (auto st = RetrieveFile(af, pkg_dir, made); !st.ok()) return st;
    transfer::msg::StorageUrl url{job.storage_type, job.zone_id, job.node_id, job.storage_name,
                                  PackageFolder(job.storage_type, info.package_id) + "/" + info.id};
    // Set before RetrieveReady, which sends af along with this URL.
    info.storage = url.String();
    auto ans = RetrieveReady(af);
    if (!ans.ok()) return Error::Make(ans.error().kind, "retrieveReady error: " + ans.error().message, ans.error().code);
    if (ans->segment_infos.empty()) return Error::Invalid("retrieve error: no segment info");
    // One append file was posted, so only the first entry of the answer is used.
    SegmentInfo si = ans->segment_infos[0];
    // The file this node made is the one cut, whatever the answer names.
    si.append_file.info.id = info.id;
    si.append_file.info.package_id = info.package_id;
    // A path named by the zone wins; otherwise the one set while making the file is kept.
    // PrepareSlice uses it as the folder when storage_mode is nonzero.
    if (si.append_file.info.profile.path.empty()) si.append_file.info.profile.path = info.profile.path;
    return PrepareSlice(si, made);
  }

  // The user's request ends with "failed_retrieve" for the package of the
  // first append file (a job without append files names none: logged only).
  void Fail(size_t i, const Error& e) {
    TLOG_ERROR << "retrieve error: processRetrieveAppendFile index: " << i << " err: " << e.ToString();
    if (job.append_files.empty()) {
      TLOGF_WARNING("[retrieveFile] retrieve job without append files: no package to tell of the failure");
      return;
    }
    const std::string& first_pkg = job.append_files[0].info.package_id;
    (void)PostWithRetries(s, stop, "[retrieveFile] failed_retrieve notice",
                          [&] { return zone.NotifyTransfer("failed_retrieve", job.user_id, first_pkg, ""); });
  }

  // All files of the job are made in one work folder, named after the first package and removed at
  // the end. The finished segments lie below mnt_path and are not touched by that.
  void Run() {
    if (job.append_files.empty()) {
      TLOGF_WARNING("[retrieveFile] retrieve job without append files");
      return;
    }
    const std::string& first_pkg = job.append_files[0].info.package_id;
    auto fail = [&](size_t i, const Error& e) { Fail(i, e); };
    if (job.tmp_path.empty() || job.tmp_path.front() != '/' || job.mnt_path.empty() || job.archive_path.empty())
      return fail(0, Error::Invalid("tmp_path, mnt_path and archive_path must be set"));
    // Checked before the folder is formed, because that folder is removed with everything in it a
    // few steps below.
    if (!IsRecordId(first_pkg)) return fail(0, Error::Invalid("package id must be 24 hex digits"));
    auto pkg_dir = utils::path::JoinUnder(job.tmp_path, first_pkg);
    if (!pkg_dir.ok()) return fail(0, pkg_dir.error());
    // A folder left by an interrupted run of the same job is cleared first.
    if (auto r = store::RemoveAll(*pkg_dir); !r.ok()) return fail(0, r.error());
    // The first failure ends the job: later append files are not tried, while segments of earlier
    // ones stay in place. The break, rather than a return, lets the work folder still be removed.
    for (size_t i = 0; i < job.append_files.size(); ++i) {
      if (auto st = ProcessAppendFile(job.append_files[i], *pkg_dir); !st.ok()) {
        fail(i, st.error());
        break;
      }
    }
    if (auto r = store::RemoveAll(*pkg_dir); !r.ok())
      TLOGF_ERROR("[retrieveFile] removing %s: %s", pkg_dir->c_str(), r.error().ToString().c_str());
  }
};

}  // namespace

void ProcessRetrieveFiles(RetrieveData& job, const JobSettings& s, std::stop_token stop) {
  // The node's own setting replaces whatever the record carries, before the record is checked and
  // before paths are tested against it.
  job.archive_path = s.archive_path;
  if (auto c = ConfineRetrieveRecord(job, s); !c.ok()) {
    const std::string pkg = job.append_files.empty() ? "" : job.append_files[0].info.package_id;
    TLOGF_ERROR("[retrieveFile] refused retrieve record of package %s: %s", pkg.c_str(), c.error().message.c_str());
    // A refused record gets a single notice without the retries of Fail, and none when it names no
    // package.
    if (!pkg.empty())
      if (auto n = ZoneClient(s).NotifyTransfer("failed_retrieve", job.user_id, pkg, ""); !n.ok())
        TLOGF_ERROR("[retrieveFile] failed_retrieve notice: %s", n.error().ToString().c_str());
    return;
  }
  auto adapter = MakeAdapter(s);
  // Created before connecting, so that a failed connection can already be reported through Fail.
  RetrieveRun run{job, s, stop};
  if (s.s3.enabled) {
    if (auto c = adapter->Connect(); !c.ok()) {
      // Like every other failure of the job, the user's request ends with
      // a notice rather than waiting for ever.
      TLOGF_ERROR("[Archiving] s3 connection error: %s", c.error().ToString().c_str());
      run.Fail(0, c.error());
      return;
    }
  }
  // The adapter is declared before run and therefore destroyed after it, so this pointer stays
  // valid throughout.
  run.adapter = adapter.get();
  run.s3 = dynamic_cast<store::S3Adapter*>(adapter.get()) != nullptr;
  run.Run();
}

}  // namespace tarni::archive
