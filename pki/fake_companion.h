// A stand-in for the three companion libraries in loader tests: it exports
// all three interface functions and fails where a test asks it to. Tests
// dlopen it themselves to reach the controls below.
#pragma once

enum FakeMode {
  kFakeWorks,         // fills its tables; every entry succeeds
  kFakeRefusesTable,  // the interface functions return 7
  kFakeLacksEntry,    // thread slot 2, crypto slot 418 and ssl slot 204 stay empty
  kFakeEntryFails,    // thread slot 2 and ssl slot 204 return -1
};

enum FakeCounter {
  kFakeThreadInterface,  // calls of each interface function
  kFakeCryptoInterface,
  kFakeSslInterface,
  kFakeThreadUnload,  // calls of thread slot 1 and ssl slot 1
  kFakeSslUnload,
  kFakeCounters,
};

extern "C" {
void fake_companion_set_mode(int mode);
int fake_companion_count(int counter);
// The text the last thread slot 2 or ssl slot 204 call was given.
const char* fake_companion_last_path();
void fake_companion_reset();
}
