// Storage back ends of the Ubex library: the standard storage on the local
// file system (a file per segment, or every segment of a file at its offset
// in one whole file) and the dummy storage that stores nothing.
//
// Object names reach the storage from the wire (a segment id in a handshake):
// the standard storage refuses names that are empty, longer than 255 bytes,
// start with "." (unless whole-file access, used for the ".<name>.rbm"
// resume files the library forms itself), are "." or "..", or hold "/" or
// "\\" (a C string holds no NUL), and in whole-file mode segment numbers outside
// [seg_start_no, seg_start_no + seg_cnt).
//
// In whole-file mode Create also refuses (-1) a size other than 0 that
// differs from the segment's own size (the one Stat reports), before it looks
// at the disk: both back ends call Create for every put with the size the
// client announced, so a put cannot write past its segment.
#pragma once

#include <stdint.h>

#include "ubex/ubex.h"

#ifdef __cplusplus
extern "C" {
#endif

#define UBEX_NAME_MAX 255

typedef struct StdStorageInfo {
  char path[256];       /* folder of the objects */
  int32_t is_no_slice;  /* 0: a file per segment; else one whole file */
  char filename[256];   /* the whole file's name (is_no_slice set) */
  int32_t filemode;     /* permission bits set on the whole file at free (0: none) */
  int64_t filesize;     /* size of the whole file */
  uint64_t seg_per_size;/* size of every segment but the last */
  int32_t seg_start_no; /* number of the first segment */
  int32_t seg_cnt;      /* number of segments */
} StdStorageInfo;

/* Segment number of a transfer name: the decimal number after the first
 * "-"; a 32-character name without "-" gives its last 4 characters as a
 * number; otherwise -1. */
int get_seg_no(const char* name);
/* (no - first) * size; 0 when no is below first. */
int64_t get_seg_offset(int no, int first, uint64_t size);
/* Forms "<path>/<file>" into out (out_len bytes). 0, or -1 when the name is
 * refused or the path does not fit. */
int get_filename(const char* name, int flags, const StdStorageInfo* info, char* out,
                 int out_len);
/* 1 when a transfer name may name an object (see the file comment). */
int ubex_storage_name_ok(const char* name, int flags);

StorageOps* std_storage_new(const StdStorageInfo* info);
int std_storage_set(StorageOps* ops, const StdStorageInfo* info);
void std_storage_free(StorageOps* ops);

StorageOps* dummy_storage_new(int64_t size);
void dummy_storage_free(StorageOps* ops);

#ifdef __cplusplus
}
#endif
