// Name resolution through Simple MAPI, bound at run time: the library
// "MAPI32.dll" (libMAPI32.so here) with MAPILogon, MAPIResolveName,
// MAPIFreeBuffer and MAPILogoff. Linux has no such library, so MAPI stays off
// unless one is installed; every failure of it is silent and leaves the
// address texts as they are. Profile passwords never reach a log or trace.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/dynamic_library.h"

namespace smtp {

// The Simple MAPI types the library calls with (ULONG is 32 bits, a session
// handle pointer-sized).
namespace mapi {
using ULONG = std::uint32_t;
using LHANDLE = std::uintptr_t;
inline constexpr ULONG kSuccess = 0;
inline constexpr ULONG kNewSession = 0x2;  // MAPI_NEW_SESSION

struct MapiRecipDesc {
  ULONG ulReserved;
  ULONG ulRecipClass;
  char* lpszName;
  char* lpszAddress;
  ULONG ulEIDSize;
  void* lpEntryID;
};

using LogonFunction = ULONG (*)(std::uintptr_t uiParam, char* profile, char* password, ULONG flags,
                                ULONG reserved, LHANDLE* session);
using ResolveNameFunction = ULONG (*)(LHANDLE session, std::uintptr_t uiParam, char* name,
                                      ULONG flags, ULONG reserved, MapiRecipDesc** recipient);
using FreeBufferFunction = ULONG (*)(void* buffer);
using LogoffFunction = ULONG (*)(LHANDLE session, std::uintptr_t uiParam, ULONG flags,
                                 ULONG reserved);
}  // namespace mapi

// Splits a profile text in place: "(name,password)" or "(name)" (a last ')'
// dropped, split at the first ','), else the whole text is the name. The
// password is null when there is none.
void splitProfile(char* profile, char** name, char** password);

// An address text as resolved: a display name (empty when none) and the address.
struct ResolvedAddress {
  std::string displayName;
  std::string address;
};

class Mapi {
 public:
  Mapi() = default;
  ~Mapi() { cleanUp(); }
  Mapi(const Mapi&) = delete;
  Mapi& operator=(const Mapi&) = delete;

  // Loads the library and logs on with the profile (split in place); a
  // library that is missing or incomplete, or a refused logon, leaves MAPI off.
  void setUp(char* profile, bool newSession, std::string_view libraryName = "MAPI32.dll");
  // Logs off and unloads.
  void cleanUp() noexcept;
  bool isActive() const noexcept { return loggedOn_; }

  // The text resolved on a thread of its own (waited for); the text itself
  // as the address when MAPI is off or cannot resolve it.
  ResolvedAddress resolve(const char* text) const;

 private:
  platform::DynamicLibrary library_;
  mapi::LogonFunction logon_ = nullptr;
  mapi::ResolveNameFunction resolveName_ = nullptr;
  mapi::FreeBufferFunction freeBuffer_ = nullptr;
  mapi::LogoffFunction logoff_ = nullptr;
  mapi::LHANDLE session_ = 0;
  bool loggedOn_ = false;
};

}  // namespace smtp
