/* A Simple MAPI library for the mail library's tests ("libMAPI32.so"): it
 * records its calls and resolves the names the test gave it. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#define EXPORT __attribute__((visibility("default")))

typedef uint32_t ULONG;
typedef uintptr_t LHANDLE;

typedef struct {
  ULONG ulReserved;
  ULONG ulRecipClass;
  char* lpszName;
  char* lpszAddress;
  ULONG ulEIDSize;
  void* lpEntryID;
} MapiRecipDesc;

enum { kNames = 8, kText = 128 };

/* What the test sets and reads back. */
static int refuseLogon;
static char names[kNames][3][kText]; /* text, display name, address */
static int nameCount;
static char logonProfile[kText];
static char logonPassword[kText];
static int logonHadPassword;
static ULONG logonFlags;
static int logons, logoffs, resolves, frees;

static void copy(char* to, const char* from) {
  strncpy(to, from != NULL ? from : "", kText - 1);
  to[kText - 1] = '\0';
}

EXPORT void mapi_stub_reset(int refuse) {
  refuseLogon = refuse;
  nameCount = 0;
  logonProfile[0] = logonPassword[0] = '\0';
  logonHadPassword = 0;
  logonFlags = 0;
  logons = logoffs = resolves = frees = 0;
}

EXPORT void mapi_stub_add(const char* text, const char* display, const char* address) {
  if (nameCount == kNames) return;
  copy(names[nameCount][0], text);
  copy(names[nameCount][1], display);
  copy(names[nameCount][2], address);
  ++nameCount;
}

/* counts: logons, logoffs, resolves, frees; the logon's profile, password
 * (null when none was passed) and flags. */
EXPORT void mapi_stub_calls(int* counts, const char** profile, const char** password,
                            ULONG* flags) {
  counts[0] = logons;
  counts[1] = logoffs;
  counts[2] = resolves;
  counts[3] = frees;
  *profile = logonProfile;
  *password = logonHadPassword ? logonPassword : NULL;
  *flags = logonFlags;
}

EXPORT ULONG MAPILogon(uintptr_t ui, char* profile, char* password, ULONG flags, ULONG reserved,
                       LHANDLE* session) {
  (void)ui;
  (void)reserved;
  ++logons;
  copy(logonProfile, profile);
  logonHadPassword = password != NULL;
  copy(logonPassword, password);
  logonFlags = flags;
  if (refuseLogon) return 3; /* MAPI_E_LOGIN_FAILURE */
  *session = 0x5E55;
  return 0;
}

EXPORT ULONG MAPILogoff(LHANDLE session, uintptr_t ui, ULONG flags, ULONG reserved) {
  (void)ui;
  (void)flags;
  (void)reserved;
  if (session == 0x5E55) ++logoffs;
  return 0;
}

EXPORT ULONG MAPIResolveName(LHANDLE session, uintptr_t ui, char* name, ULONG flags, ULONG reserved,
                             MapiRecipDesc** recipient) {
  (void)ui;
  (void)flags;
  (void)reserved;
  ++resolves;
  if (session != 0x5E55) return 2; /* MAPI_E_FAILURE */
  for (int i = 0; i < nameCount; ++i) {
    if (strcmp(names[i][0], name) != 0) continue;
    /* One block holds the descriptor and its texts, freed by MAPIFreeBuffer. */
    MapiRecipDesc* desc = calloc(1, sizeof *desc + 2 * kText);
    if (desc == NULL) return 2;
    desc->lpszName = (char*)(desc + 1);
    desc->lpszAddress = desc->lpszName + kText;
    copy(desc->lpszName, names[i][1]);
    copy(desc->lpszAddress, names[i][2]);
    desc->ulRecipClass = 1;
    *recipient = desc;
    return 0;
  }
  return 14; /* MAPI_E_UNKNOWN_RECIPIENT */
}

EXPORT ULONG MAPIFreeBuffer(void* buffer) {
  ++frees;
  free(buffer);
  return 0;
}
