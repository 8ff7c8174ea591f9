/* The agent's stream compression library: its C interface. A pull compressor
 * (the caller asks for compressed bytes, the library asks a read callback for
 * source bytes) and a push decompressor (the caller hands in compressed bytes,
 * the library hands decoded bytes to a write callback). The compressed stream
 * travels between agents in file transfers, so its bytes are a wire format.
 * These functions are exported from libjxcompress.so; jxagent links the same
 * code. A handle is used by one thread at a time. */
#ifndef JX_AGENT_PROTOCOL_COMPRESS_COMPRESS_H
#define JX_AGENT_PROTOCOL_COMPRESS_COMPRESS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define JXC_API __attribute__((visibility("default")))

/* Stream flags (open flags; the header carries them without bit 2). */
#define CS_FLAG_RECORDS 1    /* records, each framed by a 2-byte length */
#define CS_FLAG_LENGTH 2     /* the header carries the 8-byte source length */
#define CS_FLAG_KEEP_WHOLE 4 /* method 0: never split a framed record */
#define CS_FLAG_CONTROL 8    /* control frames: 3-byte length, 4-byte control value */

/* Method identifiers and open codes. */
#define CS_METHOD_STORED 0
#define CS_METHOD_HUFFMAN 1
#define CS_METHOD_RUNLENGTH 3
#define CS_METHOD_LZSS 5
#define CS_METHOD_LZP 9
#define CS_METHOD_LZX 11
#define CS_METHOD_ZLIB 127
#define CS_OPEN_DEFAULT 256 /* method 9, contextCode 9 */
#define CS_OPEN_STRONG 257  /* method chosen from a sample */

/* Error numbers left in CompressError.number. */
#define CS_ERR_NO_MEMORY 1002000
#define CS_ERR_METHOD 1002001
#define CS_ERR_CORRUPT 1002002
#define CS_ERR_ZLIB_DATA 1002003
#define CS_ERR_ZLIB 1002004
#define CS_ERR_ZLIB_TRAILING 1002005
#define CS_ERR_ZLIB_TRUNCATED 1002006
#define CS_ERR_FRAME 1002007
#define CS_ERR_ZLIB_BUFFER 1002008
#define CS_ERR_HEADER 1002009
#define CS_ERR_ZLIB_MEMORY 1002010
#define CS_ERR_RECORD_MODE 1002011

/* The caller's error record: inserts ("|"-terminated) and the number.
 * Every call clears the number on entry. */
typedef struct CompressError {
  char text[256];
  int32_t number;
} CompressError;

/* Tuning parameters; 0 means the default. */
typedef struct CompressParams {
  int32_t blockK;
  int32_t lzssWindowCode;
  int32_t lzssChainLog;
  int32_t parseMode;
  int32_t contextCode;
  int32_t hashLog;
  int32_t windowLog;
  int32_t zlibLevel;
  int32_t sampleMB;
  int32_t lzxLengthLog;
  int32_t lzxWays;
} CompressParams;

typedef void (*CompressDumpFn)(uint64_t user, const char* title, const void* data, int32_t length);
typedef void (*CompressTextFn)(uint64_t user, const char* text);

/* Trace hook: the level character is read through the pointer at every use
 * ('0' silent ... '9'). */
typedef struct CompressTrace {
  const char* level;
  uint64_t user;
  CompressDumpFn dump;
  CompressTextFn text;
} CompressTrace;

/* Read callbacks: return the bytes stored, -2 for "nothing now", any other
 * negative value for end or failure. `consumed` counts source units used
 * beyond the bytes delivered (positions only); `control` is the value that
 * travels with the data in a control frame. */
typedef int32_t (*CsReadFn)(void* user, uint8_t* buffer, int32_t size, int32_t record,
                            CompressError* error);
typedef int32_t (*Cs2ReadFn)(void* user, uint8_t* buffer, int32_t size, int32_t record,
                             int32_t* consumed, CompressError* error);
typedef int32_t (*Cs3ReadFn)(void* user, uint8_t* buffer, int32_t size, int32_t record,
                             int32_t* consumed, int32_t* control, CompressError* error);
/* Size callback: leaves *size negative (or untouched) when the size is unknown. */
typedef void (*CsSizeFn)(void* user, int64_t* size, CompressError* error, CompressTrace* trace);

/* Write callbacks: report failure by setting error->number. */
typedef void (*DcsWriteFn)(void* user, const uint8_t* data, int32_t length, int32_t record,
                           CompressError* error);
typedef void (*Dcs3WriteFn)(void* user, const uint8_t* data, int32_t length, int32_t record,
                            int32_t control, CompressError* error);

typedef struct CompressStream CompressStream;
typedef struct DecompressStream DecompressStream;

/* Compressor, pull form. `ignored` is a callback the library never calls.
 * `positions`, when given, receives {source units, frames} after every csRead. */
JXC_API CompressStream* csOpen(void* user, int32_t openCode, int32_t flags, CsReadFn read,
                               CsSizeFn size, void* ignored, const CompressParams* params,
                               uint64_t* positions, CompressError* error);
JXC_API CompressStream* cs2Open(void* user, int32_t openCode, int32_t flags, Cs2ReadFn read,
                                CsSizeFn size, void* ignored, const CompressParams* params,
                                uint64_t* positions, CompressError* error);
JXC_API CompressStream* cs3Open(void* user, int32_t openCode, int32_t flags, Cs3ReadFn read,
                                CsSizeFn size, void* ignored, const CompressParams* params,
                                uint64_t* positions, CompressError* error);
JXC_API CompressStream* cs4Open(void* user, int32_t openCode, int32_t flags, Cs3ReadFn read,
                                CsSizeFn size, void* ignored, const CompressParams* params,
                                uint64_t* positions, CompressError* error, uint64_t traceUser,
                                const char* traceLevel, CompressDumpFn dump, CompressTextFn text);
/* Returns the compressed bytes placed (fewer than size only at the end of the
 * data), 0 once the stream is complete. */
JXC_API int32_t csRead(CompressStream* stream, uint8_t* buffer, int32_t size, CompressError* error);
JXC_API void csResetEOF(CompressStream* stream);
JXC_API void csClose(CompressStream* stream);

/* Decompressor, push form. */
JXC_API DecompressStream* dcsOpen(void* user, int32_t flags, DcsWriteFn write,
                                  CompressError* error);
JXC_API DecompressStream* dcs3Open(void* user, int32_t flags, Dcs3WriteFn write,
                                   CompressError* error);
JXC_API DecompressStream* dcs4Open(void* user, int32_t flags, Dcs3WriteFn write,
                                   CompressError* error, uint64_t traceUser, const char* traceLevel,
                                   CompressDumpFn dump, CompressTextFn text);
/* Both return the error number left in the record (0 on success). */
JXC_API int32_t dcsWrite(DecompressStream* stream, const uint8_t* data, int32_t length,
                         CompressError* error);
JXC_API int32_t dcsClose(DecompressStream* stream, CompressError* error);

/* One-shot forms between memory buffers. Neither form copies its input: it
 * must stay in place and unchanged until the cleanup call. Record mode is
 * refused (1002011), and so is method 11; inputs of 2 GiB or more are
 * refused by csInit (1002000). */
typedef struct CompressMem CompressMem;
typedef struct DecompressMem DecompressMem;
JXC_API CompressMem* csInit(const uint8_t* input, uint32_t length, int32_t openCode, int32_t flags,
                            const CompressParams* params, CompressError* error);
/* Compresses the whole input and returns the full compressed length (header
 * included); when that exceeds `size`, only what fits was stored (method 0:
 * nothing beyond the header). Repeatable. 0 with the error record set on
 * failure. */
JXC_API int64_t csMem(CompressMem* handle, uint8_t* output, uint32_t size, CompressError* error);
JXC_API void csCleanup(CompressMem* handle);
/* Parses the header of a complete compressed buffer (1002009 when it is
 * short or invalid). */
JXC_API DecompressMem* dcsInit(const uint8_t* data, uint32_t length, CompressError* error);
/* Decodes and returns the full decoded length; a smaller output gets what
 * fits (method 0: nothing), method 127 then reports the length field or a
 * counted length. 0 with the error record set on failure (1002002 for a
 * corrupt block-coded stream). */
JXC_API int64_t dcsMem(DecompressMem* handle, uint8_t* output, uint32_t size, CompressError* error);
/* The low 32 bits of the header's length field (0 without flag 2). */
JXC_API uint32_t dcsLen(DecompressMem* handle);
JXC_API void dcsCleanup(DecompressMem* handle);

/* Trace entry points kept for callers: they do nothing and return 0. */
JXC_API int32_t cs2Trace(void* a, void* b, void* c, void* d);
JXC_API int32_t csTrace(void* a, void* b, void* c, void* d);
JXC_API int32_t csm2Trace(void* a, void* b, void* c, void* d);
JXC_API int32_t csmTrace(void* a, void* b, void* c, void* d);
JXC_API int32_t dcs2Trace(void* a, void* b, void* c, void* d);
JXC_API int32_t dcsTrace(void* a, void* b, void* c, void* d);
JXC_API int32_t dcsm2Trace(void* a, void* b, void* c, void* d);
JXC_API int32_t dcsmTrace(void* a, void* b, void* c, void* d);
JXC_API int32_t dbg_memleak(void* a, void* b, void* c, void* d);

#ifdef __cplusplus
}
#endif

#endif /* JX_AGENT_PROTOCOL_COMPRESS_COMPRESS_H */
