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

/* ---- Message library ------------------------------------------------------ */

/* ---- Logs ----------------------------------------------------------------- */

/* ---- Fixed-length record store -------------------------------------------- */

/* ---- Variable-length record store ----------------------------------------- */

/* ---- CSV conversion ------------------------------------------------------- */

/* ---- Record files --------------------------------------------------------- */

/* ---- System information, debug memory and pointer stack ------------------- */

/* ---- Stopwatch and statistics classes ------------------------------------- */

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
/* Reads fixed-column text into a variable-length record store: 0 and the
 * store's handle, or an error code (also stored in *error). */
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

/* ---- RC4, run-length coding and hashes ------------------------------------ */

/* ---- Dates, spans and time zones ------------------------------------------ */

#endif /* JXCORE_H */
