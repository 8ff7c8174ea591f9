/* jxsmtp's public interface: the mail library that sends mail over plain SMTP
 * (port 25, no TLS), its configuration record, the caller's lists and
 * records, and the function types for callers that bind the library at run
 * time (dlopen of "libjxsmtp.so", dlsym by name). Usable from C and C++.
 *
 * Every export returns 0 for success or the number of a numbered message
 * (50002 to 50036) that the library has logged itself; the message's
 * "|"-separated inserts are then in the caller's 1024-byte result text,
 * padded with blanks to its end (no terminating NUL). A successful call
 * leaves the result text empty. One call runs at a time: the library
 * serialises its callers.
 *
 * Lists (To, Cc, Reply-To) are null-terminated arrays of pointers to
 * NUL-terminated address texts; a null list is empty. An attachment entry is
 * three NUL-terminated texts one after the other: the file path, the user
 * ("domain\user" or "user"; empty: read as the calling process) and the
 * password. Logins travel readable: the dialogue has no TLS.
 */
#ifndef JXSMTP_H
#define JXSMTP_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define JXSMTP_API extern "C" __attribute__((visibility("default")))
#define JXSMTP_STATIC_ASSERT(cond, text) static_assert(cond, text)
#else
#define JXSMTP_API extern __attribute__((visibility("default")))
#define JXSMTP_STATIC_ASSERT(cond, text) _Static_assert(cond, text)
#endif

/* The size of the caller's result text. */
#define JXSMTP_RESULT_SIZE 1024
/* The size of the MAPI profile field. */
#define JXSMTP_PROFILE_SIZE 260

/* A numbered message with its "|"-separated inserts (the library passes -1 as
 * their length: the text is NUL-terminated). */
typedef int32_t (*jxsmtp_log_callback)(int32_t handle, int32_t number, int32_t insertsLength,
                                       const char* inserts);
/* One trace line: the first `length` bytes of the text. */
typedef int32_t (*jxsmtp_trace_callback)(int32_t handle, const char* text, int32_t length);

/* The configuration record. The caller owns it and keeps it alive and
 * unchanged from the initialisation to jxsmtp_cleanup; the library reads it
 * on every log, trace and send. */
typedef struct jxsmtp_config {
  /* Its value is the first argument of every log call (a jxcore log handle
   * after jxsmtp_init). */
  const int32_t* log_handle;
  /* Its value is the first argument of every trace call. */
  const int32_t* trace_handle;
  /* SMTP lines are traced while the character is '7' or higher. */
  const char* trace_level;
  /* Not 0: the MAPI logon asks for a new session. */
  int32_t new_session;
  /* Empty: no MAPI name resolution. Else a profile name, or "(profile,password)";
   * the library splits the text in place. */
  char profile[JXSMTP_PROFILE_SIZE];
  /* Used after jxsmtp_init2; null: nothing is logged. */
  jxsmtp_log_callback log_callback;
  void* log_reserved; /* not read; null */
  /* Used after jxsmtp_init2; null: nothing is traced. */
  jxsmtp_trace_callback trace_callback;
  void* trace_reserved; /* not read; null */
} jxsmtp_config;
JXSMTP_STATIC_ASSERT(offsetof(jxsmtp_config, log_handle) == 0, "jxsmtp_config layout");
JXSMTP_STATIC_ASSERT(offsetof(jxsmtp_config, trace_handle) == 8, "jxsmtp_config layout");
JXSMTP_STATIC_ASSERT(offsetof(jxsmtp_config, trace_level) == 16, "jxsmtp_config layout");
JXSMTP_STATIC_ASSERT(offsetof(jxsmtp_config, new_session) == 24, "jxsmtp_config layout");
JXSMTP_STATIC_ASSERT(offsetof(jxsmtp_config, profile) == 28, "jxsmtp_config layout");
JXSMTP_STATIC_ASSERT(offsetof(jxsmtp_config, log_callback) == 288, "jxsmtp_config layout");
JXSMTP_STATIC_ASSERT(offsetof(jxsmtp_config, log_reserved) == 296, "jxsmtp_config layout");
JXSMTP_STATIC_ASSERT(offsetof(jxsmtp_config, trace_callback) == 304, "jxsmtp_config layout");
JXSMTP_STATIC_ASSERT(offsetof(jxsmtp_config, trace_reserved) == 312, "jxsmtp_config layout");
JXSMTP_STATIC_ASSERT(sizeof(jxsmtp_config) == 320, "jxsmtp_config layout");

/* A data block, attached like a file. */
typedef struct jxsmtp_data_block {
  char name[1024];  /* the attachment's file name as shown in the mail */
  const void* data; /* the bytes (the caller's) */
  int32_t length;
} jxsmtp_data_block;
JXSMTP_STATIC_ASSERT(offsetof(jxsmtp_data_block, data) == 1024, "jxsmtp_data_block layout");
JXSMTP_STATIC_ASSERT(offsetof(jxsmtp_data_block, length) == 1032, "jxsmtp_data_block layout");
JXSMTP_STATIC_ASSERT(sizeof(jxsmtp_data_block) == 1040, "jxsmtp_data_block layout");

/* Priority flags (the first byte of the caller's text): 1 low (wins), 2 high. */
#define JXSMTP_PRIORITY_LOW 1
#define JXSMTP_PRIORITY_HIGH 2

/* Start-up with jxcore handles: logs through ZULOGG_Msg(*log_handle, ...) and
 * traces through ZUTRACE_Text(*trace_handle, ...). */
JXSMTP_API uint32_t jxsmtp_init(jxsmtp_config* config, char* result);
/* Start-up with the record's callbacks. */
JXSMTP_API uint32_t jxsmtp_init2(jxsmtp_config* config, char* result);

/* No Reply-To, no data blocks, reply time-out 30 s, no priority, plain-text
 * body; attachments are read as the calling process. */
JXSMTP_API uint32_t jxsmtp_sendMail(const char* server, const char* sender, const char* const* to,
                                    const char* const* cc, const char* subject, const char* body,
                                    const char* const* attachments, const char* user,
                                    const char* password, char* result);
/* timeout: seconds for every wait for server data (0: 0.1 s). Attachments are
 * read as the calling process. */
JXSMTP_API uint32_t jxsmtp_sendMail2(const char* server, const char* sender,
                                     const char* const* replyTo, const char* const* to,
                                     const char* const* cc, const char* subject, const char* body,
                                     const char* const* attachments,
                                     const jxsmtp_data_block* const* dataBlocks, const char* user,
                                     const char* password, int32_t timeout, char* result,
                                     const char* priority);
/* As jxsmtp_sendMail2, with attachments read under their user; `unused` is
 * not read. */
JXSMTP_API uint32_t jxsmtp_sendMail3(const char* server, const char* sender,
                                     const char* const* replyTo, const char* const* to,
                                     const char* const* cc, const char* subject, const char* body,
                                     const char* const* attachments, int32_t unused,
                                     const jxsmtp_data_block* const* dataBlocks, const char* user,
                                     const char* password, int32_t timeout, char* result,
                                     const char* priority);
/* As jxsmtp_sendMail3; the body is HTML when contentType is not null and
 * begins with 'h' or 'H'. */
JXSMTP_API uint32_t jxsmtp_sendMail4(const char* server, const char* sender,
                                     const char* const* replyTo, const char* const* to,
                                     const char* const* cc, const char* subject, const char* body,
                                     const char* const* attachments, int32_t unused,
                                     const jxsmtp_data_block* const* dataBlocks, const char* user,
                                     const char* password, int32_t timeout, char* result,
                                     const char* priority, const char* contentType);
/* Connects, greets, logs in and sends MAIL FROM, then QUIT. */
JXSMTP_API uint32_t jxsmtp_check(const char* server, const char* sender, const char* user,
                                 const char* password, char* result);
/* Ends the MAPI session and the library's start-ups; returns (uint32_t)-1. */
JXSMTP_API uint32_t jxsmtp_cleanup(void);

/* The exports' types, for callers that bind them by name. */
typedef uint32_t (*jxsmtp_init_fn)(jxsmtp_config*, char*);
typedef uint32_t (*jxsmtp_sendMail_fn)(const char*, const char*, const char* const*,
                                       const char* const*, const char*, const char*,
                                       const char* const*, const char*, const char*, char*);
typedef uint32_t (*jxsmtp_sendMail2_fn)(const char*, const char*, const char* const*,
                                        const char* const*, const char* const*, const char*,
                                        const char*, const char* const*,
                                        const jxsmtp_data_block* const*, const char*, const char*,
                                        int32_t, char*, const char*);
typedef uint32_t (*jxsmtp_sendMail3_fn)(const char*, const char*, const char* const*,
                                        const char* const*, const char* const*, const char*,
                                        const char*, const char* const*, int32_t,
                                        const jxsmtp_data_block* const*, const char*, const char*,
                                        int32_t, char*, const char*);
typedef uint32_t (*jxsmtp_sendMail4_fn)(const char*, const char*, const char* const*,
                                        const char* const*, const char* const*, const char*,
                                        const char*, const char* const*, int32_t,
                                        const jxsmtp_data_block* const*, const char*, const char*,
                                        int32_t, char*, const char*, const char*);
typedef uint32_t (*jxsmtp_check_fn)(const char*, const char*, const char*, const char*, char*);
typedef uint32_t (*jxsmtp_cleanup_fn)(void);

#endif /* JXSMTP_H */
