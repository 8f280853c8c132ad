/*
 * Ubex transfer-protocol library: the public handle interface.
 *
 * A program calls ubex_global_init once, then ubex_open, ubex_setCallbacks
 * with a storage table (ubex/storage.h), options, and either ubex_bind,
 * ubex_listen and ubex_accept (server) or ubex_putFile / ubex_getFile
 * (client); on each connection ubex_getName, ubex_wait, ubex_getOpt and
 * finally ubex_close.
 *
 * Back ends: 0 is the core UDP protocol, 1 the websocket variant. Each back
 * end provides an init hook (v2_backend_init, ws_backend_init) that calls
 * ubex_backend_register with its operations table. ubex_global_init calls a
 * hook only when the build says the back end is part of the library (the
 * back end's cmake file sets UBEX_HAVE_UDP_BACKEND / UBEX_HAVE_WS_BACKEND).
 */
#ifndef UBEX_UBEX_H
#define UBEX_UBEX_H

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- error codes (0 or one of these from every operation) ---- */
#define QUIL_SUCCESS 0
#define UBEX_ERR_PEER_AUTH (-396)        /* peer refused: authorisation */
#define UBEX_ERR_PEER_BUSY (-397)        /* peer refused: busy or wrong state */
#define UBEX_ERR_PEER_STORAGE (-398)     /* peer refused: storage failure */
#define UBEX_ERR_PEER_UNSUPPORTED (-399) /* peer refused: not supported */
#define UBEX_ERR_PEER_OTHER (-400)       /* peer refused: other reason */
#define UBEX_ERR_NO_HANDLE (-477)        /* no handle/slot, or bad cipher type */
#define UBEX_ERR_BITMAP_RANGE (-478)     /* bitmap update outside the file */
#define UBEX_ERR_AUTH (-479)             /* authorisation refused */
#define UBEX_ERR_RBM_CRC (-480)          /* resume file checksum mismatch */
#define UBEX_ERR_RBM_HEADER (-482)       /* resume file header invalid */
#define UBEX_ERR_TIMEOUT (-483)
#define UBEX_ERR_STORAGE (-484)
#define UBEX_ERR_BIND (-485)
#define UBEX_ERR_STATE (-486)
#define UBEX_ERR_STOPPED (-490)
#define UBEX_ERR_UNSUPPORTED (-493)
#define UBEX_ERR_MALFORMED (-494)
#define UBEX_ERR_OLD_ACK (-495)
#define UBEX_ERR_BIND_DEVICE (-496)
#define UBEX_ERR_SOCKET (-497)
#define UBEX_ERR_RESOURCE (-498)
#define UBEX_ERR_PEER_RESET (-499)
#define UBEX_ERR_INVALID (-500)
#define UBEX_ERR_IOBUF_NOMEM (-998)
#define UBEX_ERR_IOBUF_WRITE (-1000)

/* ---- end events (result of ubex_wait) and notifier events ---- */
#define EVT_NONE 0 /* websocket: no connection joined the transfer */
#define EVT_COMPLETE 1
#define EVT_INTERRUPT 2
#define EVT_SLOW_DISK 4 /* notifier: data points to int32 write speed, B/s */

/* ---- option numbers of ubex_setOpt / ubex_getOpt ---- */
#define UBEX_OPT_MAX_RATE 0    /* int32, bit/s; core back end: an int64 with length 8 */
#define UBEX_OPT_CUR_RATE 1    /* int32, bit/s; core back end: an int64 with length 8 */
#define UBEX_OPT_STAT 4        /* getOpt only: UbexStat */
#define UBEX_OPT_WRITE_BACKLOG 13 /* core back end, int32 bytes (default 64 MiB): the most
                                     received data waiting for the disk before the receiver
                                     holds back; it asks the sender for the disk's speed from
                                     half of it on */
#define UBEX_OPT_BLOCK_SIZE 5  /* int32, bytes per packet */
#define UBEX_OPT_ENCRYPT 6     /* int32, cipher type 0..5 */
#define UBEX_OPT_MTU 7         /* int32, 1052 -> 980, 1024 -> 992, else 1316 */
#define UBEX_OPT_AUTH_DATA 8   /* UbexAuthData */
#define UBEX_OPT_AUTHORIZE 9   /* the value pointer is the UbexAuthorizeFn */
#define UBEX_OPT_IO_BLOCKS 11  /* int32, I/O buffer capacity in blocks */
#define UBEX_OPT_FILE_SIZE 12  /* getOpt only: int64, the file size of the transfer; in the
                                  authorisation callback of a put, the size the client
                                  announced, to compare with the segment's (websocket: on
                                  the server handle the callback is given) */
#define UBEX_OPT_CLIENT_PUTS 14 /* getOpt only: int32, 1 when the client of the transfer puts
                                   (sends) the file, 0 when it gets it; in the authorisation
                                   callback of a server, the handshake's direction */

/* ---- back ends ---- */
typedef uint32_t UBEX_BACKEND_TYPE;
#define UBEX_BACKEND_UDP 0u
#define UBEX_BACKEND_WS 1u
#define UBEX_BACKEND_COUNT 2u

/* Library version: 3.0.18. */
#define UBEX_VERSION_MAJOR 3
#define UBEX_VERSION_MINOR 0
#define UBEX_VERSION_PATCH 18
#define UBEX_VERSION_TEXT "3.0.18"

/* ---- storage operations table (the standard tables: ubex/storage.h) ---- */
/* Flags of Create, Delete, Stat and Open. */
#define UBEX_IO_WHOLE_FILE 0x100 /* plain file in the storage folder */
/* Create: return 1 when this call made the object itself (0 when it was
 * there already); a storage that cannot tell returns 0. */
#define UBEX_IO_CREATE_NEW 0x200
#define UBEX_IO_MODE_MASK 0x0f
#define UBEX_IO_READ 0       /* Open: read an existing object */
#define UBEX_IO_WRITE 1      /* Open: write, creating or emptying it */
#define UBEX_IO_READWRITE 2  /* Open: read and write an existing object */

#define UBEX_SEEK_SET 0
#define UBEX_SEEK_CUR 1
#define UBEX_SEEK_END 2

typedef int (*IOUtilCreate)(const char* name, int64_t size, int flags, void* priv);
typedef int (*IOUtilDelete)(const char* name, int flags, void* priv);
typedef int (*IOUtilStat)(const char* name, int flags, int64_t* size, void* priv);
typedef void* (*IOUtilOpen)(const char* name, int flags, void* priv);
typedef int (*IOUtilClose)(void* file, void* priv);
typedef int64_t (*IOUtilRead)(void* file, void* buf, int64_t len, void* priv);
typedef int64_t (*IOUtilWrite)(void* file, const void* data, int64_t len, void* priv);
typedef int (*IOUtilSeek)(void* file, int64_t offset, int origin, void* priv);
typedef int64_t (*IOUtilReadAt)(void* file, int64_t offset, void* buf, int64_t len, void* priv);
typedef int64_t (*IOUtilWriteAt)(void* file, int64_t offset, const void* data, int64_t len,
                                 void* priv);

typedef struct StorageOps {
  IOUtilCreate Create;
  IOUtilDelete Delete;
  IOUtilStat Stat;
  IOUtilOpen Open;
  /* Returns 0; the standard storage returns -1 when flushing or closing
   * the file failed (the data may not be on disk). */
  IOUtilClose Close;
  IOUtilRead Read;
  IOUtilWrite Write;
  IOUtilSeek Seek;
  IOUtilReadAt ReadAt;
  IOUtilWriteAt WriteAt;
  void* pPrivData;
} StorageOps;

/* ---- records ---- */
typedef struct UbexStat {
  char name[64];
  int32_t rtt;
  int32_t jitter;
  int32_t dropped;
  int32_t recovered;
  int32_t total;
  int32_t bitrate;      /* current rate, bit/s, summed over channels */
  int32_t state;        /* connection state (core back end) */
  int64_t totalPack;    /* core back end: data packets the sender put on the wire, repeats
                           included (one block each; a receiver reads the count from the
                           sender's packet numbers); websocket: 0 */
  uint32_t totalLost;   /* core back end, receiver: data packets missing from the sequence */
  int64_t totalBytes;   /* file bytes done, at most the file size */
  int64_t totalTraffic; /* bytes moved, repeats included */
  int64_t totalPayload; /* file data bytes moved */
} UbexStat;

/* Option 8: authorisation data the client sends in its handshake. */
#define UBEX_AUTH_DATA_MAX 128
typedef struct UbexAuthData {
  uint8_t data[UBEX_AUTH_DATA_MAX];
  int32_t len; /* 1 .. 128 */
} UbexAuthData;

typedef struct UbexHandleRec* UbexHandle;

/* Option 9: called on a library thread before a connection is offered to
 * accept; handle is temporary (valid during the call; ubex_getName gives the
 * transfer name). Return 0 to accept, anything else to refuse (-479). */
typedef int (*UbexAuthorizeFn)(UbexHandle handle, const void* data, int len);

/* Notifier: back-end object, event number, event data, user data. */
typedef void (*UbexNotifyFn)(void* impl, int event, void* data, void* user);

/* Operations table of a back end: 17 slots in this order; every slot but
 * open receives the handle's impl first. A slot may be null. */
typedef struct UbexOps {
  void* (*open)(int passive);
  int (*close)(void* impl);
  int (*setCallbacks)(void* impl, const StorageOps* storage);
  int (*addInterface)(void* impl, const char* dev);
  int (*addInterface2)(void* impl, const char* dev, uint16_t port);
  int (*bind)(void* impl, const char* addr, uint16_t port);
  int (*listen)(void* impl, int backlog);
  void* (*accept)(void* impl, int timeout_us);
  int (*putFile)(void* impl, const char* host, uint16_t port, const char* name, int64_t offset,
                 int64_t size);
  int (*getFile)(void* impl, const char* host, uint16_t port, const char* name);
  int (*setOpt)(void* impl, int opt, const void* val, int len);
  int (*getOpt)(void* impl, int opt, void* val, int len);
  int (*stopFile)(void* impl);
  int (*getName)(void* impl, char* buf, int len);
  int (*getLastError)(void* impl);
  int (*wait)(void* impl);
  int (*registNotifier)(void* impl, UbexNotifyFn fn, void* user);
} UbexOps;

/* Handle record: UbexHandle points to one. */
typedef struct UbexHandleRec {
  UBEX_BACKEND_TYPE type;
  void* impl;
  const UbexOps* ops;
} UbexHandleRec;

/* ---- registry ---- */
/* 0; -1 without a table or with a type above 1; -2 when the slot is filled
 * (the first registration stays). */
int ubex_backend_register(UBEX_BACKEND_TYPE type, const UbexOps* ops);
/* The registered table of a type, or null. */
const UbexOps* ubex_backend_ops(UBEX_BACKEND_TYPE type);
void ubex_backend_init(UbexHandleRec* rec);
int ubex_backend_set(UbexHandleRec* rec, void* impl, UBEX_BACKEND_TYPE type);
int ubex_get_backend(UbexHandle h);

/* Back-end init hooks, defined by the back ends. */
void v2_backend_init(void);
void ws_backend_init(void);

/* ---- process-wide ---- */
/* Registers the back ends built into the library and initialises the
 * cipher library. Call once before any other use. */
void ubex_global_init(void);
void ubex_getVersion(int* major, int* minor, int* patch);
const char* ubex_getVersionText(void);
/* 0 nothing, 1 error (default), 2 warning, 3 information, 4 debug; other
 * values are ignored. */
void ubex_setLogLevel(int level);
int ubex_getLogLevel(void);
/* Lines go to fp; null means standard error. */
void ubex_setLogFile(FILE* fp);

/* ---- handle operations ---- */
UbexHandle ubex_open(int passive, UBEX_BACKEND_TYPE type);
/* Frees the handle only when the back end's close returned 0. */
int ubex_close(UbexHandle h);
int ubex_setCallbacks(UbexHandle h, const StorageOps* storage);
int ubex_addInterface(UbexHandle h, const char* dev);
int ubex_addInterface2(UbexHandle h, const char* dev, uint16_t port);
int ubex_bind(UbexHandle h, const char* addr, uint16_t port);
int ubex_listen(UbexHandle h, int backlog);
UbexHandle ubex_accept(UbexHandle h, int timeout_us);
int ubex_putFile(UbexHandle h, const char* host, uint16_t port, const char* name, int64_t offset,
                 int64_t size);
int ubex_getFile(UbexHandle h, const char* host, uint16_t port, const char* name);
int ubex_setOpt(UbexHandle h, int opt, const void* val, int len);
int ubex_getOpt(UbexHandle h, int opt, void* val, int len);
/* Sets a bit rate option (UBEX_OPT_MAX_RATE or UBEX_OPT_CUR_RATE) to bits
 * bit/s: as the int32 option up to 2147483647, above that as its int64 form
 * (length 8), so that a rate above 2.15 Gbit/s is not cut. ubex_setOpt's
 * result. */
int ubex_setRateOpt(UbexHandle h, int opt, int64_t bits);
int ubex_stopPutFile(UbexHandle h);
int ubex_stopGetFile(UbexHandle h);
int ubex_getName(UbexHandle h, char* buf, int len);
int ubex_getLastError(UbexHandle h);
int ubex_wait(UbexHandle h);
int ubex_registNotifier(UbexHandle h, UbexNotifyFn fn, void* user);

/* ---- digest (ubex/encryption.h has the rest of the cipher unit) ---- */
/* Writes the 40 lower-case hex characters of the authorisation digest of
 * name into out (41 bytes with the terminating zero); -1 without either. */
int ubex_gen_auth(const char* name, char* out);

#ifdef __cplusplus
}
#endif

#endif /* UBEX_UBEX_H */
