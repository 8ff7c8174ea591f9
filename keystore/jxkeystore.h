/* jxkeystore's interface: the key store plug-in. It offers the agent's key
 * store functions over the ini-format key store file with hex-coded keys
 * (one implementation with the agent: agent/protocol/key_store_file.h), a
 * version query and two stubs. Results: 0, a key store code (5002 to 5022),
 * or -1 for the stubs. The key store file's name is one value for the whole
 * process, whatever context a caller passes. Usable from C and C++.
 */
#ifndef JXKEYSTORE_H
#define JXKEYSTORE_H

#include <stdint.h>

#ifdef __cplusplus
#define JXKEYSTORE_API extern "C" __attribute__((visibility("default")))
#else
#define JXKEYSTORE_API extern __attribute__((visibility("default")))
#endif

/* The version (90) and its text with a NUL, which needs 47 bytes: 0, or 5002
 * for a null pointer or a smaller buffer (nothing written then). */
JXKEYSTORE_API int32_t KSVersion(int32_t* version, char* text, uint32_t size);
/* Names the key store file ("KStore.ini" when path is null or empty) and
 * creates it (mode 0600) when missing: 0, 5002 (no context, or a name over
 * 511 characters), 5014 (it can neither be opened nor created). */
JXKEYSTORE_API int32_t KSinit(void* context, const char* path);
/* 0, or 5002 for a null context. */
JXKEYSTORE_API int32_t KSexit(void* context);
/* Key "version.index" of the section into key (room *length, set to the
 * bytes written): 0, 5002, 5010, 5011, 5014, 5018, 5020. `unused` is not read. */
JXKEYSTORE_API int32_t getEncKey(const char* section, const void* unused, int32_t index,
                                 unsigned char* key, int32_t* length, const int32_t* version);
/* Writes key "version.index" of the section as upper-case hex: 0, 5002, 5011
 * (more than 256 bytes), 5022 (the file could not be rewritten). */
JXKEYSTORE_API int32_t setEncKey(const char* section, int32_t index, const unsigned char* key,
                                 int32_t length, int32_t version);
/* Stubs: -1; no argument is read. */
JXKEYSTORE_API int32_t delEncKey(void);
JXKEYSTORE_API int32_t updEncKey(void);

#endif /* JXKEYSTORE_H */
