/* The mail library of the tests: the exports of jxsmtp.h that the agent
 * binds, recording each call's arguments as text (jxstub_lastCall) instead of
 * sending. A test can make the next sends wait until it writes a byte into a
 * FIFO (jxstub_waitOn) and choose their result (jxstub_setResult). */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "jxsmtp.h"

#define STUB_API __attribute__((visibility("default")))

static char lastCall[16384];
static size_t used;
static int gate = -1;
static unsigned result;
static char resultText[256];
static int initCalls, cleanupCalls, sendCalls;

static void put(const char* key, const char* value) {
  int n = snprintf(lastCall + used, sizeof lastCall - used, "%s=%s\n", key,
                   value != NULL ? value : "(null)");
  if (n > 0 && (size_t)n < sizeof lastCall - used) used += (size_t)n;
}

static void putList(const char* key, const char* const* list) {
  if (list == NULL) {
    put(key, "(null)");
    return;
  }
  for (; *list != NULL; ++list) put(key, *list);
}

STUB_API const char* jxstub_lastCall(void) { return lastCall; }
STUB_API int jxstub_calls(int which) {
  return which == 0 ? initCalls : which == 1 ? cleanupCalls : sendCalls;
}
/* Sends read one byte from the FIFO before they return (the stub holds it
 * open for reading and writing, so the test's writes never block); an empty
 * path ends the waiting. */
STUB_API void jxstub_waitOn(const char* path) {
  if (gate >= 0) close(gate);
  gate = path != NULL && path[0] != '\0' ? open(path, O_RDWR | O_CLOEXEC) : -1;
}
STUB_API void jxstub_setResult(unsigned code, const char* text) {
  result = code;
  snprintf(resultText, sizeof resultText, "%s", text != NULL ? text : "");
}

JXSMTP_API uint32_t jxsmtp_init2(jxsmtp_config* config, char* text) {
  (void)config;
  text[0] = '\0';
  ++initCalls;
  return 0;
}

JXSMTP_API uint32_t jxsmtp_cleanup(void) {
  ++cleanupCalls;
  return (uint32_t)-1;
}

static uint32_t send(const char* function, const char* server, const char* sender,
                     const char* const* replyTo, const char* const* to, const char* const* cc,
                     const char* subject, const char* body, const char* const* attachments,
                     const jxsmtp_data_block* const* dataBlocks, const char* user,
                     const char* password, int32_t timeout, char* text, const char* priority,
                     const char* contentType) {
  char number[32];
  used = 0;
  lastCall[0] = '\0';
  put("function", function);
  put("server", server);
  put("sender", sender);
  putList("replyTo", replyTo);
  putList("to", to);
  putList("cc", cc);
  put("subject", subject);
  put("body", body);
  for (; attachments != NULL && *attachments != NULL; ++attachments) {
    const char* file = *attachments;
    const char* entryUser = file + strlen(file) + 1;
    const char* entryPassword = entryUser + strlen(entryUser) + 1;
    char entry[1024];
    snprintf(entry, sizeof entry, "%s|%s|%s", file, entryUser, entryPassword);
    put("attachment", entry);
  }
  put("dataBlocks", dataBlocks == NULL ? "(null)" : "set");
  put("user", user);
  put("password", password);
  snprintf(number, sizeof number, "%d", (int)timeout);
  put("timeout", number);
  snprintf(number, sizeof number, "%d", priority != NULL ? priority[0] : -1);
  put("priority", number);
  put("contentType", contentType);
  ++sendCalls;
  if (gate >= 0) {
    char byte;
    (void)!read(gate, &byte, 1);
  }
  memset(text, ' ', JXSMTP_RESULT_SIZE);
  if (result == 0) {
    text[0] = '\0';
  } else {
    memcpy(text, resultText, strlen(resultText));
  }
  return result;
}

JXSMTP_API uint32_t jxsmtp_sendMail3(const char* server, const char* sender,
                                     const char* const* replyTo, const char* const* to,
                                     const char* const* cc, const char* subject, const char* body,
                                     const char* const* attachments, int32_t unused,
                                     const jxsmtp_data_block* const* dataBlocks, const char* user,
                                     const char* password, int32_t timeout, char* text,
                                     const char* priority) {
  (void)unused;
  return send("sendMail3", server, sender, replyTo, to, cc, subject, body, attachments, dataBlocks,
              user, password, timeout, text, priority, NULL);
}

JXSMTP_API uint32_t jxsmtp_sendMail4(const char* server, const char* sender,
                                     const char* const* replyTo, const char* const* to,
                                     const char* const* cc, const char* subject, const char* body,
                                     const char* const* attachments, int32_t unused,
                                     const jxsmtp_data_block* const* dataBlocks, const char* user,
                                     const char* password, int32_t timeout, char* text,
                                     const char* priority, const char* contentType) {
  (void)unused;
  return send("sendMail4", server, sender, replyTo, to, cc, subject, body, attachments, dataBlocks,
              user, password, timeout, text, priority, contentType);
}
