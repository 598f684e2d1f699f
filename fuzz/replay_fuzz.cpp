// libFuzzer target of simulate's replay reader: any file is read into a
// schedule of demand or refused with a reason, and a schedule read holds what
// the simulation relies on: steps in increasing time, none past the end nor
// past the longest simulation, each demand within one CPU.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz/ScratchFile.h"
#include "syswatch-host/simulate/Replay.h"

namespace {

constexpr double kMaxSeconds = 7 * 24 * 3600;  // simulate's longest run

CScratchFile g_replay("replay_fuzz", "replay.csv");

void Fail(const char* pszWhat) {
  fprintf(stderr, "replay_fuzz: %s\n", pszWhat);
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  const std::string& strPath = g_replay.Path();
  g_replay.Write(pData, nSize);
  swhost::ReplayInput replay;
  std::string strReason;
  if (!swhost::ReadReplay(strPath, kMaxSeconds, replay, strReason)) {
    if (strReason.empty()) Fail("refused without a reason");
    return 0;
  }
  if (replay.vecSteps.empty()) Fail("no step");
  if (replay.nEndUs > static_cast<uint64_t>(kMaxSeconds * 1e6)) Fail("ends past the longest run");
  for (size_t n = 0; n < replay.vecSteps.size(); ++n) {
    const swhost::DemandStep& step = replay.vecSteps[n];
    if (step.nLoad > 10000) Fail("a demand above one CPU");
    if (step.nFromUs > replay.nEndUs) Fail("a step past the end");
    if (n > 0 && step.nFromUs <= replay.vecSteps[n - 1].nFromUs) Fail("steps out of order");
  }
  if (replay.dBusyPassMs && !(*replay.dBusyPassMs >= 0)) Fail("a pass cost below 0");
  return 0;
}
