/* jxcore's public interface: the exported functions of the library of central
 * subroutines (logs, traces, message texts, record stores, strings, versions,
 * ciphers and digests, dates and time zones), the records they share with
 * their callers, and the two exported classes. One section per family, in
 * the order of the export table (core/export_table.txt). Usable from C and
 * C++.
 *
 * Conventions shared by the exports:
 * - All integers have fixed widths: int32_t where the interface says 32-bit
 *   int (never `long`).
 * - The stateful families (traces, message libraries, logs, record stores)
 *   name their objects by int32_t handles from the library's registry. A
 *   handle of 0, one already closed, or one of another family makes a call do
 *   nothing and return the family's failure value.
 * - Traces, message libraries and logs return 1 (or a length) for success and
 *   0 for failure; record stores return 0, 1 (no such record), 3 (does not
 *   fit) or a seven-digit code; the file exports a system error code.
 * - Texts are NUL-terminated 8-bit strings. The counted-string exports (names
 *   ending in C) take a pointer and an int32_t length, write into a caller
 *   buffer of given capacity, report the produced length through a pointer and
 *   return -1 when the result does not fit.
 * - Exports that write into a caller's buffer without a capacity document the
 *   buffer's minimum size; callers of this system use the bounded forms where
 *   there are any.
 * - What jxcore allocates for a caller goes back to jxcore to be freed.
 */
#ifndef JXCORE_H
#define JXCORE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define JXCORE_API extern "C" __attribute__((visibility("default")))
#define JXCORE_STATIC_ASSERT(cond, text) static_assert(cond, text)
#else
#define JXCORE_API extern __attribute__((visibility("default")))
#define JXCORE_STATIC_ASSERT(cond, text) _Static_assert(cond, text)
#endif
/* The exported classes and their members. */
#define JXCORE_CLASS __attribute__((visibility("default")))

/* ---- Trace objects -------------------------------------------------------- */

/* A trace writes stamped lines ("yyyymmdd/hhmmss.mmm - " of the local time,
 * then the text, CR LF) and hex dumps into its file, or, with the ring
 * switched on, into eight in-memory blocks of recent entries (8/7 of the ring
 * size) that ZUTRACE_DumpMemory writes out. File errors are kept for
 * ZUTRACE_GetLastError; a write finding the file closed opens it again for
 * appending. New trace files are readable by their owner only. One handle
 * serves one thread at a time; a log writes into its trace, so calls on a log
 * and on its trace are serialised together. */

/* The options record: ZUTRACE_GetOptions clears all 288 bytes first. */
typedef struct ZUTRACE_Options {
  int32_t ringSize;  /* bytes; below 32 MiB means 64 MiB */
  int32_t userValue; /* kept for the caller */
  char ringSwitch;   /* '1' ring on (rebuilt, entries lost), '0' off */
  char userChar;     /* kept for the caller; 'S' at open */
  char reserved[6];
  /* A text that, traced into the ring, sets the trigger flag: '*' any run of
   * characters, '?' one character. Kept simplified, at most 255 characters. */
  char trigger[272];
} ZUTRACE_Options;
JXCORE_STATIC_ASSERT(sizeof(ZUTRACE_Options) == 288, "ZUTRACE_Options layout");
JXCORE_STATIC_ASSERT(offsetof(ZUTRACE_Options, trigger) == 16, "ZUTRACE_Options layout");

/* ZUTRACE_OpenEx(name, 1). */
JXCORE_API int32_t ZUTRACE_Open(const char* name);
/* Trailing blanks are dropped and "*PID" and "*USR" replaced by the process id
 * and the user name. With keepOpen > 0 an existing file of the name is
 * deleted and a new one made (a failure is kept as the last error); a later
 * open appends only to a file made then, the file written before, or an
 * empty regular file of the caller's own user with one name, never through
 * a symbolic link; an empty
 * or null name means TRACE.TXT in $TEMP, or in /tmp/jx7-<uid> when TEMP is
 * unset. With keepOpen <= 0 no file until ZUTRACE_ReOpen names one. Names
 * hold at most 255 characters. The handle, 0 only when memory is short. */
JXCORE_API int32_t ZUTRACE_OpenEx(const char* name, int32_t keepOpen);
/* Closes the file and frees the ring without writing it out. */
JXCORE_API int32_t ZUTRACE_Close(int32_t handle);
/* A line of `length` characters (negative: up to the NUL). 1; 0 for a bad
 * handle or when the file can't be opened. In ring mode the text also sets
 * the trigger flag when it matches the trigger. */
JXCORE_API int32_t ZUTRACE_Text(int32_t handle, const char* text, int16_t length);
/* A hex dump of the memory under a label (the file shows at most 70 of its
 * characters): a head line with message 9909, then rows of 16 bytes;
 * identical rows are folded into the first, marked "=". Unreadable bytes show
 * as 00 and "?". 1, or 0 as for ZUTRACE_Text. */
JXCORE_API int32_t ZUTRACE_Trace(int32_t handle, const char* label, const void* address,
                                 uint16_t length);
JXCORE_API int32_t ZUTRACE_Trace2(int32_t handle, const char* label, const void* address,
                                  int32_t length);
/* Renames the file to the new name (never replacing a file: the trace then
 * keeps its name and the error) and goes on in it. 1. */
JXCORE_API int32_t ZUTRACE_ReOpen(int32_t handle, const char* name);
/* Copies the file name into buffer (256 bytes); its length. */
JXCORE_API int32_t ZUTRACE_GetFileName(int32_t handle, char* buffer);
/* The system error code of the latest failed file operation; 0 after a good
 * call. */
JXCORE_API int32_t ZUTRACE_GetLastError(int32_t handle);
/* 1. */
JXCORE_API int32_t ZUTRACE_SetOptions(int32_t handle, const ZUTRACE_Options* options);
JXCORE_API int32_t ZUTRACE_GetOptions(int32_t handle, ZUTRACE_Options* options);
/* The trigger flag, which the call clears. */
JXCORE_API int32_t ZUTRACE_TriggerTextFound(int32_t handle);
/* Writes the ring out (a head, the text's lines, every entry oldest first)
 * and empties it, into the file, which is opened (under fileName when it is
 * closed and a name is given) and closed afterwards. Returns 0. */
JXCORE_API int32_t ZUTRACE_DumpMemory(int32_t handle, const char* fileName, const char* text);
/* When the source's ring is on, the target's ring becomes a copy of it (in
 * the target's own memory) and is switched on. Returns 0. */
JXCORE_API int32_t ZUTRACE_CopyMemToClass(int32_t target, int32_t source);

/* Every block that a log (kind 0) or a trace (kind 1) writes goes to the send
 * callback first; the flush callback follows each line or dump. */
typedef void (*ZUTRACE_SendCallback)(const char* data, int32_t length, int32_t kind);
typedef void (*ZUTRACE_FlushCallback)(int32_t kind);
/* Sets the callbacks (null: none) and whether log files and trace files are
 * written (non-zero: not), for the whole process; call it before tracing. */
JXCORE_API void initTraceUdp(ZUTRACE_SendCallback send, ZUTRACE_FlushCallback flush,
                             uint8_t noLogFiles, uint8_t noTraceFiles);

/* ---- Message library ------------------------------------------------------ */

/* A message library file holds numbered message texts in several languages,
 * one per line (LF or CR LF): the number zero-padded to the file's digit
 * count (the leading digits of its first line, 1-9), a language letter, a
 * type letter and the text, sorted by number. In a text "\" is a line break,
 * "&nn" places insert nn, "$nn" insert nn and all behind it joined by "|",
 * "$-nn" the same without a final "|". A finished message is "U", the number
 * in eight digits, a blank and the text; types C and D drop the "U" part when
 * an info record is passed. Unknown numbers and empty texts give
 * U<number> ??? "<inserts>". */

/* Open flags (the low two bits as a number: 3 keeps nothing in memory). */
#define ZUHELP_KEEP_CQ 1   /* keep lines of type C and Q in memory */
#define ZUHELP_KEEP_ALL 2  /* keep every line in memory and close the file */
#define ZUHELP_DROP_CQ 4   /* leave lines of type C and Q out */

/* The handle; 0 when the file can't be opened, its name is longer than 127
 * characters, or memory is short. */
JXCORE_API int32_t ZUHELP_Open(const char* name, int16_t flags);
JXCORE_API int32_t ZUHELP_Close(int32_t handle);
/* The finished message for the number and the "|"-separated inserts
 * (insertsLength < 0: up to the NUL; an explicit length loses trailing
 * blanks; at most 1024 characters) in the first language that has it:
 * primary, secondary, "D", any (0 = the library's). Cut to outputSize - 1
 * characters (and 4095) with a NUL; returns its length, 0 when outputSize is
 * 0. An insert "##nnn" is replaced by the finished message nnn. info (4 bytes
 * or null) receives the type letter and three zeros. With a bad handle the
 * text is U<number> ??? and, for NUL-terminated inserts, " (<inserts>)". */
JXCORE_API int32_t ZUHELP_MsgLang(int32_t handle, uint32_t number, int16_t insertsLength,
                                  const char* inserts, int16_t outputSize, char* output,
                                  char* info, char primary, char secondary);
JXCORE_API int32_t ZUHELP_Msg(int32_t handle, uint32_t number, int16_t insertsLength,
                              const char* inserts, int16_t outputSize, char* output, char* info);
/* Upper-cases a-z. "D" and "D" at open. */
JXCORE_API void ZUHELP_SetLang(int32_t handle, char primary, char secondary);
JXCORE_API void ZUHELP_GetLang(int32_t handle, char* primary, char* secondary);
/* The number and inserts (text: 1025 bytes) of the latest message composed
 * on the handle. 1. */
JXCORE_API int32_t ZUHELP_GetLastMsg(int32_t handle, int32_t* number, char* text);
/* Adds the text in memory, or replaces the text of that number and language
 * (the file is not changed); CR is dropped and LF becomes "\". 0 for a number
 * wider than the file's digit count (8 in a file without one), a language or
 * type of NUL, CR or LF, a line longer than 65344 bytes, or short memory. */
JXCORE_API int32_t ZUHELP_Insert(int32_t handle, uint32_t number, char language, char type,
                                 const char* text);
/* The bytes ZUHELP_Export needs (at most). 1. */
JXCORE_API int32_t ZUHELP_ExportSize(int32_t handle, int32_t* size);
/* Every line in index order, each with CR LF; *length in: the buffer's size,
 * out: the bytes written. 1, or 0 when the buffer is too small (what fitted
 * is written). */
JXCORE_API int32_t ZUHELP_Export(int32_t handle, char* buffer, uint32_t* length);

/* ---- Logs ----------------------------------------------------------------- */

/* A log writes stamped lines (the trace's stamp, then the text, CR LF):
 * numbered messages from a message library and free texts. Each line may also
 * go to a trace, to an attached second output and onto a message stack that
 * the caller takes lines from. Lines that can't be written are counted and
 * reported by message 9905 before the next line. */

/* A line on the message stack: the caller owns the lines it takes and gives
 * each back through ZULOGG_FreeMsg, ZULOGG_PutMsg or ZULOGG_AppendMsg. */
typedef struct ZULOGG_Message {
  struct ZULOGG_Message* next;
  char text[]; /* stamp and text, NUL-terminated */
} ZULOGG_Message;

/* Opens the log: "*PID" and "*USR" are replaced in (a copy of) the name;
 * "CON:" writes to the standard output, "DUMMY:" or null nowhere, any other
 * name is created anew: what it held goes (a link as a link, never followed)
 * and a new file is made (readable by its owner only). The trace and the
 * library may be 0. The handle, or 0. */
JXCORE_API int32_t ZULOGG_Open(const char* name, int32_t trace, int32_t library);
/* Closes the file (never the standard output) and frees the stack. 1. */
JXCORE_API int32_t ZULOGG_Close(int32_t handle);
JXCORE_API int32_t ZULOGG_CloseEx(int32_t handle, int32_t flag);
/* The library's finished message for the number and inserts (insertsLength
 * < 0: up to the NUL), at most 4071 characters. 1 when the line reached the
 * log file whole; 0 otherwise, also for a log that writes nowhere (which
 * still feeds the stack, the trace and the attached output). */
JXCORE_API int32_t ZULOGG_Msg(int32_t handle, uint32_t number, int16_t insertsLength,
                              const char* inserts);
/* A free line of `length` characters (negative: up to the NUL). 1 when the
 * text reached the log file whole. */
JXCORE_API int32_t ZULOGG_Text(int32_t handle, const char* text, int16_t length);
/* Attaches a second output (a descriptor the caller keeps; a failed write
 * drops it). 1; 0 when one is attached already. */
JXCORE_API int32_t ZULOGG_Attach(int32_t handle, int32_t fd);
JXCORE_API int32_t ZULOGG_Attach2(int32_t handle, int32_t fd);
/* Non-zero: every line also goes onto the stack. 1. */
JXCORE_API int32_t ZULOGG_UseMsg(int32_t handle, int32_t flag);
/* Sets the trace that receives a copy of each line (0: none). 1. */
JXCORE_API int32_t ZULOGG_Trace(int32_t handle, int32_t trace);
/* Takes the oldest line off the stack; null when it is empty. */
JXCORE_API ZULOGG_Message* ZULOGG_GetMsg(int32_t handle);
/* Puts the line back as the oldest. 1. */
JXCORE_API int32_t ZULOGG_PutMsg(int32_t handle, ZULOGG_Message* message);
/* Appends the line as the newest; one whose text does not begin with eight
 * digits is replaced by a stamped copy (the original is freed). 1. */
JXCORE_API int32_t ZULOGG_AppendMsg(int32_t handle, ZULOGG_Message* message);
/* Frees the line, taking its length off the stack size. 1. */
JXCORE_API int32_t ZULOGG_FreeMsg(int32_t handle, ZULOGG_Message* message);
/* The stack's texts joined by LF into buffer (size bytes with the NUL; as
 * many whole texts as fit); returns the length all of them need. */
JXCORE_API int32_t ZULOGG_GetMsgStack(int32_t handle, char* buffer, int32_t size);
/* The sum of the lengths of the lines the stack received, less those freed. */
JXCORE_API uint32_t ZULOGG_GetMsgStackSize(int32_t handle);
/* Message 9907 with the label, address and length, then rows of 16 bytes;
 * identical rows are folded into the first, marked "="; unreadable bytes
 * show as 00 and "?" and are reported by message 9906. The result of the last
 * row; 0 for a length <= 0. */
JXCORE_API int32_t ZULOGG_Dump(int32_t handle, const char* label, const void* address,
                               int32_t length);
/* Rotates the generations of a name holding "##": deletes the oldest, renames
 * each other one to the next number (never replacing a file) and writes the
 * zeros of generation 0 into the caller's name. 1 when the name may be used;
 * 0 while a file named like generation 0 followed by "." and the process id
 * exists. */
JXCORE_API int32_t ZULOGG_Reorg(char* name, int32_t generations);
/* Renames the log's file to the new name and goes on in it (when the rename
 * fails, in a new file of that name). Returns 0. */
JXCORE_API int32_t ZULOGG_ReOpen(int32_t handle, const char* name);

/* ---- Fixed-length record store -------------------------------------------- */

/* Records of one length in blocks, in the order they were put; sortable by key
 * fields. Results: 0, 1 (no record at that index), 1001100 (no memory),
 * 1001101/1001102 (bad sort key), 1001103 (bad handle), 1001105 (negative
 * index). The read cursor makes every call a change of state: one handle
 * serves one thread at a time. */

/* One sort key, 12 bytes as the caller passes them. */
typedef struct ZUMEMSQ_SortKey {
  uint16_t offset;   /* of the key in the record */
  uint16_t length;   /* 65535 = to the end of the record */
  int32_t ascending; /* non-zero ascending, 0 descending */
  int32_t type;      /* 0 bytes, 1 upper-cased, 5 lower-cased, 2 signed and 3
                        unsigned integer of 2 or 4 bytes, other: always equal */
} ZUMEMSQ_SortKey;
JXCORE_STATIC_ASSERT(sizeof(ZUMEMSQ_SortKey) == 12, "ZUMEMSQ_SortKey layout");

/* A record length of 0 takes blockSize - 32 (256 when blockSize <= 32); a
 * block size below record length + 32 is raised to it. Handle or 0. */
JXCORE_API int32_t ZUMEMSQ_Open(uint16_t recordLength, int32_t blockSize);
JXCORE_API int32_t ZUMEMSQ_Close(int32_t handle);
/* Appends a copy of record-length bytes. */
JXCORE_API int32_t ZUMEMSQ_Put(int32_t handle, const void* record);
/* Copies record `index` into buffer (record-length bytes) / from record. */
JXCORE_API int32_t ZUMEMSQ_Get(int32_t handle, int32_t index, void* buffer);
JXCORE_API int32_t ZUMEMSQ_Update(int32_t handle, int32_t index, const void* record);
/* The record inside the store (valid until the store changes), or null. */
JXCORE_API void* ZUMEMSQ_GetAddr(int32_t handle, int32_t index);
/* Deletes `count` records from `index` on (to the end when fewer remain);
 * 1 when count <= 0 or the index is past the end. */
JXCORE_API int32_t ZUMEMSQ_Delete(int32_t handle, int32_t index, int32_t count);
/* The record count; 0 for a bad handle. */
JXCORE_API int32_t ZUMEMSQ_GetRecCount(int32_t handle);
JXCORE_API int32_t ZUMEMSQ_GetInfo(int32_t handle, int16_t* recordLength, uint32_t* blockSize);
/* Stable sort on one key / on several (the first that differs decides). */
JXCORE_API int32_t ZUMEMSQ_Sort(int32_t handle, uint16_t keyOffset, uint16_t keyLength,
                                int32_t ascending, int32_t type);
JXCORE_API int32_t ZUMEMSQ_MultiSort(int32_t handle, uint16_t keyCount,
                                     const ZUMEMSQ_SortKey* keys);

/* ---- Variable-length record store ----------------------------------------- */

/* Records of any length in blocks, each behind a 4-byte length. Results: 0, 1
 * (no such record), 3 (does not fit), 1001000 (no memory, or a record that
 * would overflow a block or a size), 1001002 (bad handle), 1001004 (buffer
 * smaller than the memory form, or a memory form whose lengths overrun it).
 * One handle serves one thread at a time. */

/* The caller sets `size` to sizeof the record; fields beyond it are not
 * written. */
typedef struct ZUMEMSV_Information {
  int32_t size;
  int32_t recordCount;
  int64_t byteTotal; /* sum of the record lengths */
  int32_t reserved;  /* set to 0 */
} ZUMEMSV_Information;
JXCORE_STATIC_ASSERT(offsetof(ZUMEMSV_Information, byteTotal) == 8, "ZUMEMSV_Information layout");

/* Block size <= 32 gives 4096. Handle or 0. */
JXCORE_API int32_t ZUMEMSV_Open(int32_t blockSize);
JXCORE_API int32_t ZUMEMSV_Close(int32_t handle);
JXCORE_API int32_t ZUMEMSV_Put(int32_t handle, const void* data, uint32_t length);
/* Copies record `index`: 0, or 3 when it is longer than the capacity (the
 * first `capacity` bytes copied, *length = capacity). */
JXCORE_API int32_t ZUMEMSV_Get(int32_t handle, int32_t index, void* buffer, uint16_t capacity,
                               uint16_t* length);
JXCORE_API int32_t ZUMEMSV_Get2(int32_t handle, int32_t index, void* buffer, uint32_t capacity,
                                uint32_t* length);
/* The record's bytes inside the store (valid until the store changes), or
 * null. The 16-bit length reads -1 for a record above 65534 bytes. */
JXCORE_API void* ZUMEMSV_GetAddr(int32_t handle, int32_t index, int16_t* length);
JXCORE_API void* ZUMEMSV_GetAddr2(int32_t handle, int32_t index, uint32_t* length);
/* Replaces record `index` (a longer record may move its block). */
JXCORE_API int32_t ZUMEMSV_Update(int32_t handle, int32_t index, const void* data, uint32_t length);
JXCORE_API int32_t ZUMEMSV_Delete(int32_t handle, int32_t index);
JXCORE_API int32_t ZUMEMSV_GetInfo(int32_t handle, int16_t* blockSize);
JXCORE_API int32_t ZUMEMSV_GetInfo2(int32_t handle, int32_t* blockSize);
JXCORE_API int32_t ZUMEMSV_GetInformation(int32_t handle, ZUMEMSV_Information* information);
/* A new text of records first to end - 1 (end -1 = all), each followed by CR
 * LF, then NUL; *length excludes the NUL. Null (*length 0) for an empty range
 * or short memory. Free it with ZUMEMSV_ReleaseMemory. */
JXCORE_API char* ZUMEMSV_MsvToText(int32_t handle, int32_t first, int32_t end, int32_t* length);
JXCORE_API int32_t ZUMEMSV_ReleaseMemory(int32_t handle, char* text);
/* Appends each line of the text (LF or CR LF ends a line) as a record. */
JXCORE_API int32_t ZUMEMSV_TextToMsv(int32_t handle, const char* text, int32_t ignored);
/* The memory form: each record as a 4-byte little-endian length and its
 * bytes. */
JXCORE_API int32_t ZUMEMSV_MsvToMemSize(int32_t handle, uint32_t* size);
JXCORE_API int32_t ZUMEMSV_MsvToMem(int32_t handle, void* buffer, uint32_t* size);
JXCORE_API int32_t ZUMEMSV_MemToMsv(int32_t handle, const void* memory, uint32_t size);
/* Writes the records, each followed by CR LF. Mode 1 creates or empties the
 * file, 2 appends (creating it when missing), any other creates a new file.
 * 0, a system error code with its text in errorText (256 bytes), 1001000, or
 * 3 for a record above 65536 bytes (what came before it is written). */
JXCORE_API int32_t ZUMEMSV_WriteFile(int32_t handle, const char* fileName, int32_t mode,
                                     char* errorText);
/* Appends a hex dump of the data, `width` bytes per row (16 when <= 0, at
 * most 64), one record per row. */
JXCORE_API int32_t ZUMEMSV_TraceToMsv(int32_t handle, const void* data, int32_t length,
                                      int32_t width);

/* ---- CSV conversion ------------------------------------------------------- */

/* Between a variable-length store and one CSV line (no line end, no NUL).
 * Results: 0, 1002500 (bad handle), 1002501 (output too small), 1002503 (no
 * output buffer), 1002504 (output size 0), 1002505 (no text), 1002506 (text
 * length 0), 1002507 (separator 0), 1002508 (text not in CSV form), 1002509
 * (no memory for a record), 1002520 (quote character 0). A quote character
 * of 0 means unquoted fields. */

/* All records as fields; *size in: capacity, out: bytes written. */
JXCORE_API int32_t ZUSTRNG_Memsv2Csv(int32_t handle, char separator, char quote, char* buffer,
                                     int32_t* size);
/* Appends one record per field. */
JXCORE_API int32_t ZUSTRNG_Csv2Memsv(int32_t handle, char separator, char quote, const char* text,
                                     int32_t length);
/* Encloses each field of the text in quote characters (inner quotes are not
 * doubled); the output length is not reported. */
JXCORE_API int32_t ZUSTRNG_CsvAddQuotes(const char* text, int32_t length, char separator,
                                        char quote, char* buffer, int32_t size);

/* ---- Record files --------------------------------------------------------- */

/* Whole files and line records. Every call returns 0 or a system error code
 * and writes the code's text into errorText (256 bytes; empty on success). */

typedef struct ZUFILE_Object ZUFILE_Object;

/* Open flags. */
#define ZUFILE_READ 1    /* the default when ZUFILE_WRITE is absent */
#define ZUFILE_WRITE 2   /* creates or empties the file */
#define ZUFILE_DROP_CR 4 /* reading: drop CR characters */
#define ZUFILE_NUL_END 8 /* reading: a NUL behind each record (takes one place) */
#define ZUFILE_CRLF 16   /* writing: records end with CR LF (the default) */
#define ZUFILE_LF 32     /* writing: records end with LF */
#define ZUFILE_NO_EOL 64 /* writing: no line end */

/* The file's size (-1 above 2 GB). */
JXCORE_API int32_t ZUFILE_GetFileSize(const char* name, int32_t* size, char* errorText);
/* Reads up to bytesToRead bytes; *size is the file's size (-1 above 2 GB). */
JXCORE_API int32_t ZUFILE_ReadFile(const char* name, void* buffer, int32_t bytesToRead,
                                   int32_t* size, char* errorText);
/* Mode 1 creates or empties the file, 2 appends (creating it when missing),
 * any other creates a new file (80 when it exists). */
JXCORE_API int32_t ZUFILE_WriteFile(const char* name, const void* buffer, int32_t bytes,
                                    int32_t mode, char* errorText);
/* 87 for flags with both READ and WRITE. */
JXCORE_API int32_t ZUFILE_Open(const char* name, int32_t flags, ZUFILE_Object** file,
                               char* errorText);
/* Writes what is buffered and closes; 6 for an object that is not open. */
JXCORE_API int32_t ZUFILE_Close(ZUFILE_Object* file, char* errorText);
/* The next record (at most recordLength characters, one less with
 * ZUFILE_NUL_END) and its character count; -1 at the end of the file. A line
 * longer than a record continues as the next record. */
JXCORE_API int32_t ZUFILE_ReadRecord(ZUFILE_Object* file, char* buffer, int32_t recordLength,
                                     int32_t* count, char* errorText);
JXCORE_API int32_t ZUFILE_WriteRecord(ZUFILE_Object* file, const void* data, int32_t length,
                                      char* errorText);

/* ---- System information, debug memory and pointer stack ------------------- */

/* The process's memory use in bytes. */
typedef struct ZUSYS_MemInfo {
  uint64_t workingSetSize; /* resident set */
  uint64_t pagefileUsage;  /* committed private memory, as privateUsage */
  uint64_t privateUsage;   /* anonymous resident plus swapped */
  uint8_t reserved[40];    /* cleared */
} ZUSYS_MemInfo;
JXCORE_STATIC_ASSERT(sizeof(ZUSYS_MemInfo) == 64, "ZUSYS_MemInfo layout");

/* 0, 1 when the process's memory figures can't be read. */
JXCORE_API int32_t ZUSYS_GetMemInfo(ZUSYS_MemInfo* info);
/* 0 normal start, 1 safe mode, 2 safe mode with network; always 0 here. */
JXCORE_API int32_t ZUSYS_GetSafeMode(void);

/* Debug memory. With bits 0-1 of the attribute set, every block carries guard
 * bytes, its owner's tag and texts, and sits on a list of live blocks. */

/* A block as ZUMEM_Check reports it. */
typedef struct ZUMEM_Block {
  void* start;
  uint64_t size;
} ZUMEM_Block;
/* status: 0, ZUMEM_GUARD_DAMAGED (bytes behind the block were overwritten) or
 * ZUMEM_TRAILER_DAMAGED (the list is broken there; the walk stops). */
#define ZUMEM_GUARD_DAMAGED 1
#define ZUMEM_TRAILER_DAMAGED 2
typedef void (*ZUMEM_CheckCallback)(void* user, int32_t status, const ZUMEM_Block* block);

/* Sets the attribute; returns the former one. */
JXCORE_API int32_t ZUMEM_SetAttr(int32_t attribute);
JXCORE_API int32_t ZUMEM_GetAttr(void);
JXCORE_API void* ZUMEM_Alloc(size_t size, int32_t tag, const char* owner, const char* note);
/* 0; -1 in debug mode when the block was not listed (it is freed all the same). */
JXCORE_API int32_t ZUMEM_Free(void* block);
/* The new block, or null (the old one then stays valid). A listed block keeps
 * its tag and texts. */
JXCORE_API void* ZUMEM_Realloc(void* block, size_t size, int32_t tag, const char* owner,
                               const char* note);
/* Calls back for every listed block, newest first, whose owner is the filter
 * or none (every block for a null filter). The callback may allocate, and
 * free the block it is given. Returns 0. */
JXCORE_API int32_t ZUMEM_Check(const char* owner, const void* unused, void* user,
                               ZUMEM_CheckCallback callback);

/* Pointer stack: a process-wide stack of 512 pointers with a history ring. */
typedef struct ZUSTACK_InfoRecord {
  void** stack;
  int32_t depth; /* may exceed capacity: pointers beyond it are counted only */
  int32_t capacity;
  void** ring;
  int32_t ringFill;
  int32_t ringNext;
  int32_t ringCapacity;
  int32_t reserved[7]; /* set to 0 */
} ZUSTACK_InfoRecord;
JXCORE_STATIC_ASSERT(sizeof(ZUSTACK_InfoRecord) == 64, "ZUSTACK_InfoRecord layout");

/* Pushes the pointer and records it in the ring; returns the ring's fill. */
JXCORE_API int32_t ZUSTACK_Add(void* pointer);
/* Pops; returns the new depth (0 stays 0). */
JXCORE_API int32_t ZUSTACK_Rmv(void);
JXCORE_API void ZUSTACK_Free(void);
/* Fills the record; returns the ring's capacity. */
JXCORE_API int32_t ZUSTACK_Info(ZUSTACK_InfoRecord* info);

/* ---- Stopwatch and statistics classes ------------------------------------- */

/* A duration. */
struct _mvTime {
  int32_t seconds;
  int32_t nanoseconds; /* 0 to 999999999 */
};

/* One slot of MVStatistic, and the record MVStatistic::Get fills. */
struct _MVStat {
  int32_t count;
  struct _mvTime smallest;
  struct _mvTime largest;
  struct _mvTime sum;
  int64_t time; /* of the latest Add, seconds since 1970 */
};
JXCORE_STATIC_ASSERT(sizeof(struct _MVStat) == 40, "_MVStat layout");
JXCORE_STATIC_ASSERT(offsetof(struct _MVStat, time) == 32, "_MVStat layout");

#ifdef __cplusplus
/* A stopwatch on the monotonic clock that can be suspended and resumed. */
class JXCORE_CLASS MVClock {
 public:
  MVClock();
  ~MVClock();
  MVClock& operator=(const MVClock& other);
  MVClock(const MVClock& other) = default;
  /* Clears the accumulated time and starts measuring. */
  void Start();
  /* Adds the stretch since the last Start/Resume to the accumulated time. */
  void Suspend();
  void Resume();
  /* The accumulated time plus the stretch since the last Start/Resume, in
   * seconds. */
  double Stop();

 private:
  int64_t accumulated_;
  int64_t start_;
  int64_t last_;
};

/* A fixed number of slots, each collecting count, smallest, largest and sum
 * of durations. Copies own their slots. */
class JXCORE_CLASS MVStatistic {
 public:
  /* No slots for slots <= 0. */
  explicit MVStatistic(int32_t slots);
  ~MVStatistic();
  MVStatistic(const MVStatistic& other) : count_(0), slots_(nullptr) { *this = other; }
  MVStatistic& operator=(const MVStatistic& other);
  /* Counts a duration in a slot; ignored for a slot out of range. */
  void Add(int32_t slot, double seconds);
  /* A copy of the slot; for any other slot number the total over all slots
   * (flag 1: without slot 2). */
  void Get(int32_t slot, _MVStat* out, int32_t flag);
  void Cleanup();

 private:
  void SetTime(_mvTime* t, double seconds);
  void AddTime(_mvTime* t, double seconds);
  double GetTime(const _mvTime* t);

  int32_t count_;
  _MVStat* slots_;
};
static_assert(sizeof(MVClock) == 24, "MVClock layout");
static_assert(sizeof(MVStatistic) == 16, "MVStatistic layout");
#endif

/* ---- Strings, checks and counted strings ---------------------------------- */

/* Wildcards and trimming. A wildcard character given as 0 is switched off;
 * when both are the same character it is the many-wildcard. */

/* 1 when the text matches the pattern (case-sensitive), else 0. */
JXCORE_API int32_t ZUSTRNG_Match(const char* text, const char* pattern, char many, char one);
/* ZUSTRNG_Match on counted strings; a NUL byte inside a length ends that string. */
JXCORE_API int32_t ZUSTRNG_MatchC(const char* text, int32_t textLength, const char* pattern,
                                  int32_t patternLength, char many, char one);
/* Overwrites the text's trailing blanks with NUL. */
JXCORE_API void ZUSTRNG_EatTrailing(char* text);
/* Appends blanks up to width characters (lengths compared as 16-bit values);
 * the buffer holds at least width + 1 bytes. Returns 0. */
JXCORE_API int32_t ZUSTRNG_Expand(char* text, int32_t width);
/* The length without trailing blanks / copies of c / bytes of the set. */
JXCORE_API int32_t ZUSTRNG_GetDataLength(const char* data, int32_t length);
JXCORE_API int32_t ZUSTRNG_GetDataLengthEx(const char* data, int32_t length, char c);
JXCORE_API int32_t ZUSTRNG_GetDataLengthEx2(const char* data, int32_t length, const char* set,
                                            int32_t setLength);

/* Search and replace. An empty search text changes nothing. The in-place forms
 * without a size need a buffer that holds the result. */

/* Replaces every `from` by `to`; returns the length. */
JXCORE_API int32_t ZUSTRNG_ReplaceChr(char* text, char from, char to);
/* Replaces every occurrence left to right, never rescanning a replacement;
 * returns the new length. The I forms ignore ASCII case in the search. */
JXCORE_API int32_t ZUSTRNG_ReplaceStr(char* text, const char* search, const char* replacement);
JXCORE_API int32_t ZUSTRNG_ReplaceIStr(char* text, const char* search, const char* replacement);
/* As ZUSTRNG_ReplaceStr in a buffer of *size bytes (terminator included): a
 * result that does not fit is cut to *size - 1 characters. Returns the length
 * written; *size receives the full result length. */
JXCORE_API int32_t ZUSTRNG_ReplaceStr2(char* text, const char* search, const char* replacement,
                                       int32_t* size);
JXCORE_API int32_t ZUSTRNG_ReplaceIStr2(char* text, const char* search, const char* replacement,
                                        int32_t* size);
/* Counted form: source -> destination (no terminator). *produced is always the
 * full result length; returns 0, or -1 when it does not fit (the destination
 * then holds the pieces that fitted). */
JXCORE_API int32_t ZUSTRNG_ReplaceStrC(const char* source, int32_t length, char* destination,
                                       int32_t capacity, int32_t* produced, const char* search,
                                       const char* replacement);

/* ASCII case, comparison and copying. */
JXCORE_API int32_t ZUSTRNG_isupper(int32_t c);
JXCORE_API int32_t ZUSTRNG_islower(int32_t c);
JXCORE_API int32_t ZUSTRNG_toupper(int32_t c);
JXCORE_API int32_t ZUSTRNG_tolower(int32_t c);
/* Upper-cases the text in place; returns it. */
JXCORE_API char* ZUSTRNG_strupr(char* text);
/* -1, 0 or 1 comparing the texts after lower-casing, bytes taken as signed. */
JXCORE_API int32_t ZUSTRNG_stricmp(const char* a, const char* b);
JXCORE_API int32_t ZUSTRNG_strnicmp(const char* a, const char* b, int32_t n);
/* Negative, 0 or positive comparing n bytes. */
JXCORE_API int32_t ZUSTRNG_CompareMemory(const void* a, const void* b, int32_t n);
/* Copies the source with its NUL, also when the two overlap; returns destination. */
JXCORE_API char* ZUSTRNG_strmove(char* destination, const char* source);

/* Base-26 codes, message inserts and masked fields. */

/* Writes 7 letters 'A'-'Z' (the value as unsigned 32 bits in base 26) and a
 * NUL into out (8 bytes); returns out. */
JXCORE_API char* ZUSTRNG_LongToB26(int32_t value, char* out);
/* The value of up to 7 leading letters 'A'-'Z' (32-bit arithmetic). */
JXCORE_API int32_t ZUSTRNG_B26ToLong(const char* text);
/* Shortens up to 32 texts in place so that they fit one 1024-character
 * message with one separator each; returns the sum of the new lengths, or -1
 * for no texts, more than 32, or a missing text. */
JXCORE_API int32_t ZUSTRNG_MessageInsert(int32_t count, char** texts);
JXCORE_API int32_t ZUSTRNG_MessageInsert1(char* t1);
JXCORE_API int32_t ZUSTRNG_MessageInsert2(char* t1, char* t2);
JXCORE_API int32_t ZUSTRNG_MessageInsert3(char* t1, char* t2, char* t3);
JXCORE_API int32_t ZUSTRNG_MessageInsert4(char* t1, char* t2, char* t3, char* t4);
JXCORE_API int32_t ZUSTRNG_MessageInsert5(char* t1, char* t2, char* t3, char* t4, char* t5);
JXCORE_API int32_t ZUSTRNG_MessageInsert6(char* t1, char* t2, char* t3, char* t4, char* t5,
                                          char* t6);
/* Copies the value of the mask's field out of the text into out (at least
 * strlen(text) + 1 bytes); returns out, or null (out empty) when the field is
 * missing. */
JXCORE_API char* ZUSTRNG_GetSubStrWithMask(char* out, const char* text, const char* mask,
                                           const char* field);
/* Puts the value into the field of the text (a buffer that holds the result),
 * creating it when missing; returns the text's new length, or 0 when the
 * field is not in the mask or a field to be created has a name above 47 or a
 * value above 527 characters. */
JXCORE_API int32_t ZUSTRNG_PutSubStrWithMask(const char* value, char* text, const char* mask,
                                             const char* field);
/* Escapes every byte outside 0x20-0x7E as VT and two hex digits (no
 * terminator; source and destination may be the same buffer); returns the
 * escaped length, or -1 when the capacity is below it or below the length. */
JXCORE_API int32_t ZUSTRNG_MakePrintable(const char* source, int32_t length, char* destination,
                                         int32_t capacity);
/* Undoes ZUSTRNG_MakePrintable; the decoded length, -1 when the capacity is
 * exceeded, -2 for a broken escape. */
JXCORE_API int32_t ZUSTRNG_UndoMakePrintable(const char* source, int32_t length, char* destination,
                                             int32_t capacity);
/* Reads fixed-column text into a fixed-length record store (records of 5336
 * bytes: the column names, then one record per line, each value followed by
 * NUL): 0 and the store's handle, or an error code (also stored in *error). */
JXCORE_API int32_t ZUSTRNG_Parse_Text(const char* text, const char* columns, int32_t lineLimit,
                                      int32_t* handle, int32_t* error, char* message,
                                      int32_t messageSize);

/* Numbers and hexadecimal forms; numbers are always written and read with a
 * decimal point, whatever the locale. */

/* Fixed-point text of *value with `decimals` decimals and its terminator: 0, or
 * 1002516 (negative decimals), 1002517 (no buffer), 1002518 (does not fit:
 * nothing written), 1002519 (NaN or no value). */
JXCORE_API int32_t ZUSTRNG_Double2String(const double* value, int32_t decimals, char* buffer,
                                         int32_t size);
/* Blanks, sign, digits, point, digits (no exponent, nothing after) -> *value,
 * which is written on success only: 0, or 1002511 (no text), 1002512 (no value
 * pointer), 1002513 (too large), 1002514 (too small), 1002515 (not a number).
 * The counted form skips leading blanks and takes at most 255 characters. */
JXCORE_API int32_t ZUSTRNG_String2Double(const char* text, double* value);
JXCORE_API int32_t ZUSTRNG_String2DoubleC(const char* text, int32_t length, double* value);
/* Digits of value in base 2-36 (lower case), '0'-padded to minDigits (at most
 * 127), '-' in front when negative; out holds at least 129 bytes. Returns the
 * length, or -1 (out empty) for another base. */
JXCORE_API int32_t ZUSTRNG_itoa(int32_t value, int32_t base, int32_t minDigits, char* out);
/* Checksum step over two texts; returns the 8-bit sum of text2's even bytes. */
JXCORE_API int32_t ZUCHECKS_Sum(const char* text1, const char* text2, int32_t* accumulator);
/* Two upper-case hex digits per byte into out (2 * length bytes, no terminator). */
JXCORE_API void ZUCHECKS_Hex(const void* data, int32_t length, char* out);
/* Each pair of characters to a byte into out (strlen(hex) / 2 bytes); a pair
 * without a hex digit gives 0. */
JXCORE_API void ZUCHECKS_Bin(const char* hex, char* out);
/* Counted forms; *produced is the needed length (2 * length, length / 2) also
 * when it does not fit. HexC may convert in place. 0 or -1. */
JXCORE_API int32_t ZUCHECKS_HexC(const char* source, int32_t length, char* destination,
                                 int32_t capacity, int32_t* produced);
JXCORE_API int32_t ZUCHECKS_BinC(const char* source, int32_t length, char* destination,
                                 int32_t capacity, int32_t* produced);

/* Counted strings: 0, or -1 (*produced not set) when the capacity is below the
 * source length. */

/* ASCII lower case. */
JXCORE_API int32_t lcaseC(const char* source, int32_t length, char* destination, int32_t capacity,
                          int32_t* produced);
/* Upper case of 'a'-'z' and of the Latin-1 letters 0xE0-0xFE but 0xF0 and 0xF7. */
JXCORE_API int32_t ucaseC(const char* source, int32_t length, char* destination, int32_t capacity,
                          int32_t* produced);
/* Without leading blanks / without trailing blanks and NUL bytes. */
JXCORE_API int32_t ltrimC(const char* source, int32_t length, char* destination, int32_t capacity,
                          int32_t* produced);
JXCORE_API int32_t rtrimC(const char* source, int32_t length, char* destination, int32_t capacity,
                          int32_t* produced);
/* 1 when no byte is a lower-case (upper-case) ASCII letter, else 0. */
JXCORE_API int32_t str_isupperC(const char* data, int32_t length);
JXCORE_API int32_t str_islowerC(const char* data, int32_t length);
/* 1 when the data begins with the prefix, else 0. */
JXCORE_API int32_t starts_withC(const char* data, int32_t length, const char* prefix,
                                int32_t prefixLength);
/* The bytes in reverse order (in place when source = destination); returns the
 * length, or -1 when the capacity is below it or there is no destination. */
JXCORE_API int32_t ZUSTRNG_ReverseC(const char* source, int32_t length, char* destination,
                                    int32_t capacity, int32_t* produced);

/* ---- Version texts -------------------------------------------------------- */

/* A version "major.minor.patch" with an optional suffix that starts with '+'
 * or '-' ("12.2.0+build.1034"). The old forms "9.00A" and "9.00A123-456" are
 * read too. */
typedef struct VersionRecord {
  int16_t major;
  int16_t minor;
  int16_t patch;
  char suffix[258]; /* at most 255 characters and NUL; empty when none */
} VersionRecord;
JXCORE_STATIC_ASSERT(sizeof(VersionRecord) == 264, "VersionRecord layout");
JXCORE_STATIC_ASSERT(offsetof(VersionRecord, suffix) == 6, "VersionRecord layout");

/* Results: 0, 1000090 (not a version text), 1000092 (missing argument or parts
 * outside 1-4); the compares -1, 0 or 1 on success. */
JXCORE_API int32_t ZUVERS_Split(const char* text, VersionRecord* version);
/* Writes the first `parts` parts (4 = with suffix); out holds at least 276 bytes. */
JXCORE_API int32_t ZUVERS_VersionFormat(const VersionRecord* version, int32_t parts, char* out);
JXCORE_API int32_t ZUVERS_StringFormat(const char* text, int32_t parts, char* out);
JXCORE_API int32_t ZUVERS_VersionCompare(const VersionRecord* a, const VersionRecord* b,
                                         int32_t parts);
/* Mode "Y" or "YES": a newer a compares as 0, so only an older one shows. */
JXCORE_API int32_t ZUVERS_VersCmpSwitchMode(const VersionRecord* a, const VersionRecord* b,
                                            int32_t parts, const char* mode);
JXCORE_API int32_t ZUVERS_StringCompare(const char* a, const char* b, int32_t parts);

/* ---- DES text form and keystream scrambler -------------------------------- */

/* Short secrets (stored passwords) in DES-ECB. The text form is 0xAD 0xAD "10"
 * and 16 upper-case hexadecimal digits per 8-byte block of the text and its
 * NUL, the last block filled with random bytes: 4 + 16 * (n / 8 + 1)
 * characters and a NUL for a text of n characters. The decoders also accept
 * "--10" as the header.
 *
 * The default key: the text of the file named by the environment variable
 * JXCORE_DES_KEY_FILE (up to its first line end; a regular file owned by the
 * caller or root that only its owner may access), else the text of the
 * environment variable JXCORE_DES_KEY, else the built-in key. The same key
 * encodes and decodes, so changing it means encoding the stored texts again.
 * The exports with a key text use it instead, or the default key when it is
 * null or empty. A key is its text's first 8 bytes, a shorter one padded with
 * zero bytes. When JXCORE_DES_KEY_FILE names a file that can't be used, every
 * call that needs the default key fails with -1 and writes an empty result. */

/* Writes the text form of text into out (4 + 16 * (strlen(text) / 8 + 1) + 1
 * bytes); 0, or -1 (out empty) when the default key can't be read. */
JXCORE_API int32_t ZUSTRNG_EnVorel(char* out, const char* text);
JXCORE_API int32_t ZUSTRNG_EnVorel2(char* out, const char* text, const char* key);
/* Decodes a text form into out (8 bytes per block, at least 1) and returns 0;
 * decoded bytes without a NUL are cut before their last byte. A text not in
 * the text form is copied to out unchanged (out holds strlen(text) + 1 bytes;
 * out may be text) and the result is 1. -1 (out empty) when the default key
 * can't be read. A wrong key decodes to wrong bytes without notice. */
JXCORE_API int32_t ZUSTRNG_DeVorel(char* out, const char* text);
/* As ZUSTRNG_DeVorel under the key; reads the digits ignoring their case. */
JXCORE_API int32_t ZUSTRNG_DeVorel2(char* out, const char* text, const char* key);
/* The binary form: the data in enciphered 8-byte blocks; a last part of 1-7
 * bytes is filled to a block with random bytes and followed by one byte that
 * holds its length. Returns the output length (length, or 8 * (length / 8) + 9
 * when length is not a multiple of 8), -1 when the default key can't be read. */
JXCORE_API int32_t ZUSTRNG_EnVorelBin(void* out, const void* data, int32_t length);
JXCORE_API int32_t ZUSTRNG_EnVorelBin2(void* out, const void* data, int32_t length,
                                       const char* key);
/* Deciphers length / 8 blocks into out and returns the data's length, or -1
 * when the default key can't be read. */
JXCORE_API int32_t ZUSTRNG_DeVorelBin(void* out, const void* data, int32_t length);
JXCORE_API int32_t ZUSTRNG_DeVorelBin2(void* out, const void* data, int32_t length,
                                       const char* key);
/* XORs the data in place with a keystream of 129-256 bytes (never 0) from a
 * 32-bit shift register started at seed; twice with one seed restores the data.
 * Returns the register after the keystream was made. */
JXCORE_API int32_t ZUSTRNG_Vorel(int32_t seed, void* data, int32_t length);

/* ---- RC4, run-length coding and hashes ------------------------------------ */

/* The RC4 state: the caller owns it; consecutive ZUSTRNG_RC4Code calls
 * continue one keystream. */
typedef struct RC4STATE {
  uint8_t s[256];
  uint8_t i;
  uint8_t j;
} RC4STATE;
JXCORE_STATIC_ASSERT(sizeof(RC4STATE) == 258, "RC4STATE layout");

/* The RC4 key schedule; a key length <= 0 leaves the state zeroed. Returns 0. */
JXCORE_API int32_t ZUSTRNG_RC4Keygen(const void* key, int32_t keyLength, RC4STATE* state);
/* XORs the keystream into the data in place (enciphers and deciphers). */
JXCORE_API void ZUSTRNG_RC4Code(void* data, int32_t length, RC4STATE* state);

/* Run-length coding: 0x80, the escape byte E, then items: a byte other than E
 * stands for itself; E, a byte value and a big-endian 16-bit count (1-65535)
 * stand for that many copies of it. Both directions return the length
 * produced; a result above the capacity is the length needed (nothing is
 * written). Source and destination may overlap. */

/* The first argument is not read. -1 for a negative length or when memory for
 * an overlapping destination is short or the stream would exceed 2 GB. */
JXCORE_API int32_t ZUSTRNG_Compress(int32_t unused, const void* source, int32_t length,
                                    void* destination, int32_t capacity);
/* A source whose first byte is below 0x80 is copied unchanged; a stream of 2
 * bytes or fewer gives 0. -1 for a broken stream (a cut item, or more than
 * 2 GB of output) or a negative length, -2 when memory is short. */
JXCORE_API int32_t ZUSTRNG_Decompress(const void* source, int32_t length, void* destination,
                                      int32_t capacity);

/* Digests in their standards' byte order into out (16, 32, 48, 64 bytes),
 * computed by libcrypto. They return 0; without out, or without data for a
 * positive length, they write nothing (and return -1 for the missing data;
 * -1 also when libcrypto fails). A negative length counts as 0. */
JXCORE_API int32_t ZUHASH_Md5(const void* data, int32_t length, uint8_t* out);
JXCORE_API int32_t ZUHASH_Sha256(const void* data, int32_t length, uint8_t* out);
JXCORE_API int32_t ZUHASH_Sha384(const void* data, int32_t length, uint8_t* out);
JXCORE_API int32_t ZUHASH_Sha512(const void* data, int32_t length, uint8_t* out);

/* ---- Dates, spans and time zones ------------------------------------------ */

/* A date and time of day of the Gregorian calendar, as a wall-clock reading.
 * A year below 100 is a two-digit year in arithmetic and checks: below 30 it
 * is 20xx (negative ones too: -5 is 1995), else 19xx. ns holds a fraction of
 * the second (milliseconds unless asked otherwise), or 100000000 (the fields
 * are UTC) or 200000000 (local time); no function reads it. Functions that
 * produce a date write only the six fields unless they say otherwise. */
typedef struct TIMESTAMP {
  int16_t jjjj; /* year */
  int16_t mo;   /* 1-12 */
  int16_t tt;   /* day of month */
  int16_t hh;   /* 0-23 */
  int16_t mi;   /* 0-59 */
  int16_t ss;   /* 0-59 */
  int32_t ns;
} TIMESTAMP;
JXCORE_STATIC_ASSERT(sizeof(TIMESTAMP) == 16, "TIMESTAMP layout");
JXCORE_STATIC_ASSERT(offsetof(TIMESTAMP, ns) == 12, "TIMESTAMP layout");

#define ZUDATZT_NS_UTC 100000000
#define ZUDATZT_NS_LOCAL 200000000

/* A signed span of days * 86400 + hours * 3600 + minutes * 60 + seconds
 * seconds. Spans made here carry the sign of the whole span in every field,
 * hours within -23..23, minutes and seconds within -59..59. */
typedef struct TIMESPAN {
  int32_t days;
  int32_t hours;
  int32_t minutes;
  int32_t seconds;
} TIMESPAN;
JXCORE_STATIC_ASSERT(sizeof(TIMESPAN) == 16, "TIMESPAN layout");

/* The clock. Now and Now3 read local time in whole seconds (Now writes the six
 * fields only, Now3 sets ns to 0), Now2 local time with ns = milliseconds,
 * NowUtc UTC with ns = 0. All return 1. */
JXCORE_API int32_t ZUDATZT_Now(TIMESTAMP* out);
JXCORE_API int32_t ZUDATZT_Now2(TIMESTAMP* out);
JXCORE_API int32_t ZUDATZT_Now3(TIMESTAMP* out);
JXCORE_API int32_t ZUDATZT_NowUtc(TIMESTAMP* out);
/* The clock by flags: 0x10 UTC instead of local time; 0x20 adds the stored
 * time difference and 0x40 the argument, in seconds. ns is written only with
 * one of 0x01 (0), 0x02 (milliseconds), 0x04 (microseconds), 0x08
 * (nanoseconds), 0x80 (the UTC or local marker; wins over the others); 0x01
 * wins over 0x04, 0x04 over 0x08. Returns 1. */
JXCORE_API int32_t ZUDATZT_NowEx(TIMESTAMP* out, uint32_t flags, int32_t seconds);
/* The process-wide time difference in seconds for ZUDATZT_NowEx; Set returns 1. */
JXCORE_API int32_t ZUDATZT_SetTimeDiff(int32_t seconds);
JXCORE_API int32_t ZUDATZT_GetTimeDiff(void);

/* Arithmetic: 1, or 0 with out unwritten when a date is invalid or the result's
 * year does not fit the record. Input and output may be the same record. */

/* out = a - b. */
JXCORE_API int32_t ZUDATZT_GetTimeSpan(const TIMESTAMP* a, const TIMESTAMP* b, TIMESPAN* out);
JXCORE_API int32_t ZUDATZT_AddSpan(const TIMESTAMP* date, const TIMESPAN* span, TIMESTAMP* out);
JXCORE_API int32_t ZUDATZT_SubSpan(const TIMESTAMP* date, const TIMESPAN* span, TIMESTAMP* out);
/* As AddSpan and SubSpan; then out's ns is the date's ns. */
JXCORE_API int32_t ZUDATZT_AddSpanSign(const TIMESTAMP* date, const TIMESPAN* span,
                                       TIMESTAMP* out);
JXCORE_API int32_t ZUDATZT_SubSpanSign(const TIMESTAMP* date, const TIMESPAN* span,
                                       TIMESTAMP* out);
/* -1 when a is earlier, 0 when equal, else 1. Two invalid dates are equal; an
 * invalid date against a valid one gives 1 either way. */
JXCORE_API int32_t ZUDATZT_Compare(const TIMESTAMP* a, const TIMESTAMP* b);

/* Calendar facts; 0 for an invalid date. */

/* 1 when the six fields form a valid date and time. */
JXCORE_API int32_t ZUDATZT_CheckDate(const TIMESTAMP* date);
/* 1 = Sunday ... 7 = Saturday. */
JXCORE_API int32_t ZUDATZT_DayOfWeek(const TIMESTAMP* date);
/* 1-366. */
JXCORE_API int32_t ZUDATZT_DayOfYear(const TIMESTAMP* date);
/* 28-31, the length of the date's month. */
JXCORE_API int32_t ZUDATZT_DaysOfMonth(const TIMESTAMP* date);
/* The ISO 8601 week for the years 1993-2016; 0 for other years and for dates
 * whose week belongs to 1992. */
JXCORE_API int32_t ZUDATZT_WeekOfYear(const TIMESTAMP* date);
/* The week number for weeks that begin on firstWeekday (1 = Sunday ... 7 =
 * Saturday). Rule 1: week 1 holds January 1; rule 7: week 1 is the first full
 * week; any other rule: week 1 is the first with at least four days of the
 * year (rule 4 with Monday (2) gives ISO 8601 weeks). 0 for a first weekday
 * outside 1-7. */
JXCORE_API int32_t ZUDATZT_WeekOfYearEx(const TIMESTAMP* date, int32_t rule,
                                        int32_t firstWeekday);
/* Sets the date to the weekday ("SU", "MO", "TU", "WE", "TH", "FR", "SA"; case
 * counts) of week `week` of its year, for weeks that begin on firstWeekday.
 * Week 1 holds January 1 under rule 1, under rule 4 when January 1 is among
 * the week's first four days, under rule 7 when January 1 begins the week;
 * otherwise week 1 is the next week. 1; 0 for another rule or when the day
 * falls outside the year (month and day then as far as the call got, the
 * year as it was). The time of day is left alone. */
JXCORE_API int32_t ZUDATZT_DayOfMonthEx(TIMESTAMP* date, int32_t week, const char* weekday,
                                        int32_t rule, int32_t firstWeekday);

/* Texts. */

/* strftime of the date as local time, in the user's locale for times (LC_TIME
 * or LANG), into out (256 bytes with the NUL); 1, or 0 when the fields are no
 * valid local time (an invalid date, a time skipped by a clock change). */
JXCORE_API int32_t ZUDATZT_FormatDate(const TIMESTAMP* date, const char* format, char* out);
/* "yyyymmddhh24miss" and "yyyy-mm-dd hh:mm:ss" (in any case) give those forms;
 * other formats turn, with flag 1, the tokens yyyy, yy or rr, mon (Jan-Dec),
 * mm and dd, or with flag 2 hh, mm and ss (any case) into the fields and copy
 * other characters; with neither flag out is empty. out holds 3 * the
 * format's length + 1 bytes, and 42 for the fixed forms. Returns 0. */
JXCORE_API int32_t ZUDATZT_FormatToString(const TIMESTAMP* date, const char* format,
                                          int32_t flags, char* out);
/* Reads the six fields from the text by the same formats (yy and rr are
 * 20xx); fields not found are 0 and values are not checked (numbers beyond
 * the fields' range are held at its limit). Returns 0. */
JXCORE_API int32_t ZUDATZT_FormatToBinary(const char* text, const char* format, int32_t flags,
                                          TIMESTAMP* out);

/* Spans. Add and Sub normalise a +/- b in 32-bit arithmetic (wrapping beyond
 * about 24855 days) and return 0; Compare gives 1 when a is longer, -1 when
 * shorter, else 0; Validate does nothing and returns 0. */
JXCORE_API int32_t ZUDATZT_SpanAdd(const TIMESPAN* a, const TIMESPAN* b, TIMESPAN* out);
JXCORE_API int32_t ZUDATZT_SpanSub(const TIMESPAN* a, const TIMESPAN* b, TIMESPAN* out);
JXCORE_API int32_t ZUDATZT_SpanCompare(const TIMESPAN* a, const TIMESPAN* b);
JXCORE_API int32_t ZUDATZT_SpanValidate(const TIMESPAN* span);

/* The process-wide scratch buffer: malloc frees the previous one and returns a
 * new one of 256 bytes (null when memory is short); mfree frees it. */
JXCORE_API void* ZUDATZT_malloc(void);
JXCORE_API void ZUDATZT_mfree(void);

/* Time zones: a process-wide table of rules that the caller fills. A rule
 * holds from its year on; DST starts and ends on the week-th weekday (5 = the
 * last) of a month at a local time (the start in standard time, the end as
 * the DST clock shows it). A rule whose start comes before its end in the year
 * is northern, else southern (DST over the turn of the year). */
typedef struct TimeZoneRule {
  int16_t year;          /* first year the rule holds */
  int16_t offsetHours;   /* standard time - UTC */
  int16_t offsetMinutes; /* same sign as the hours */
  int16_t startMonth;    /* 1-12 */
  int16_t startWeek;     /* 1-4, 5 = last */
  int16_t startWeekday;  /* 1 = Monday ... 7 = Sunday */
  int16_t startHour;
  int16_t startMinute;
  int16_t endMonth;
  int16_t endWeek;
  int16_t endWeekday;
  int16_t endHour;
  int16_t endMinute;
  int16_t shift; /* minutes DST adds; 0 = no DST */
} TimeZoneRule;
JXCORE_STATIC_ASSERT(sizeof(TimeZoneRule) == 28, "TimeZoneRule layout");

/* A row of the table as ZUDATZT_Help shows it: the rows are sorted by key,
 * name (bytes, unsigned) and rule year, and a row with a null name follows the
 * last one. The rows stay valid until the next ZUDATZT_DefineTz or
 * ZUDATZT_ClearTz. */
typedef struct TimeZoneEntry {
  int16_t key;
  const char* name;
  const TimeZoneRule* rule;
} TimeZoneEntry;

/* Adds a copy of the rule for the zone name under the set key (low 16 bits);
 * 1, or 0 when the key, name and year are defined already (the first rule
 * stays) or memory is short. */
JXCORE_API int32_t ZUDATZT_DefineTz(int32_t key, const char* name, const TimeZoneRule* rule);
/* Empties the table; returns 1. */
JXCORE_API int32_t ZUDATZT_ClearTz(void);
/* The table's first row; null while it is empty. */
JXCORE_API const TimeZoneEntry* ZUDATZT_Help(void);

/* Conversions. The zone is named up to its first blank; it is looked up under
 * the key, then under key 0, then the default zone the same way. 1 when
 * converted; 0 when no zone is found or named, the zone is "UTC" or the date
 * is invalid: out's six fields are then a copy of the date's. In the skipped
 * hour of a DST start a local time converts as the first hour after it; in the
 * repeated hour of a DST end it is the first occurrence under a northern rule
 * and the second under a southern one. The Sign forms then set out's ns to
 * the local or the UTC marker, whatever the result. */
JXCORE_API int32_t ZUDATZT_UtcToDate(const TIMESTAMP* utc, int32_t key, const char* zone,
                                     const char* defaultZone, TIMESTAMP* out);
JXCORE_API int32_t ZUDATZT_UtcToDateSign(const TIMESTAMP* utc, int32_t key, const char* zone,
                                         const char* defaultZone, TIMESTAMP* out);
JXCORE_API int32_t ZUDATZT_DateToUtc(const TIMESTAMP* local, int32_t key, const char* zone,
                                     const char* defaultZone, TIMESTAMP* out);
JXCORE_API int32_t ZUDATZT_DateToUtcSign(const TIMESTAMP* local, int32_t key, const char* zone,
                                         const char* defaultZone, TIMESTAMP* out);
/* Adds the span to a UTC time. A span with whole days is added to the zone's
 * local time, which is converted back as ZUDATZT_DateToUtc does, so the local
 * time of day stays; a span without days, or a call without zone names, an
 * empty table or the zone "UTC", adds plainly. 0; 1001200 when the date (or
 * the result) is invalid, 1001201 when no zone is found; out is written only
 * on success. The Sign form then sets out's ns to the date's. */
JXCORE_API int32_t ZUDATZT_AddUTCSpan(const TIMESTAMP* utc, const TIMESPAN* span, TIMESTAMP* out,
                                      int32_t key, const char* zone, const char* defaultZone);
JXCORE_API int32_t ZUDATZT_AddUTCSpanSign(const TIMESTAMP* utc, const TIMESPAN* span,
                                          TIMESTAMP* out, int32_t key, const char* zone,
                                          const char* defaultZone);

#endif /* JXCORE_H */
