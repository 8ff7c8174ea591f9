// libmvpki's entry: the library's start and stop as a whole. The first
// initialisation starts the modules in a fixed order of fourteen stages
// (base, an empty stage, crypto, cert, http, ocsp, verify, pkcs12, pem,
// ssock, certdb, cmc, crl, capi); the clean-up that matches the last
// initialisation stops the stages that started, in reverse. The lifecycle
// functions are declared in mvpki_interface.h (slots 299 to 303, 697).
#pragma once

#include "mvpki_interface.h"

namespace zrpki {

// The stages by number, in start order.
enum LibStage {
  kStageBase = 1,
  kStageEmpty,
  kStageCrypto,
  kStageCert,
  kStageHttp,
  kStageOcsp,
  kStageVerify,
  kStagePkcs12,
  kStagePem,
  kStageSsock,
  kStageCertdb,
  kStageCmc,
  kStageCrl,
  kStageCapi,
};
inline constexpr int kLibStages = kStageCapi;

namespace test {

// Called before each stage's start (stop false) and stop (stop true). A
// start the hook answers nonzero fails without running, as if its module
// had failed. Null: no hook.
using StageHook = int (*)(int stage, bool stop);
void setStageHook(StageHook hook);

// The library's bookkeeping, read under its lock.
struct LibState {
  int initCount;
  int stageCount;
  int ocspStarted;
};
LibState libState();

}  // namespace test
}  // namespace zrpki
