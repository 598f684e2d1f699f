// What a real machine leaves to chance in a run of the workload, as
// `simulate --runs` draws it for each run from the run's seed: where the
// kernel's clock tick falls against the module's sleeps and samples, when
// each working thread of the workload begins its cycles, and how late each
// sleep wakes up around its mean. The workload's own draws (the churn) are
// no part of it: they are the workload, not the machine.
//
// The mean itself is the machine's load, which differs from run to run: each
// run draws how many times the measured mean of a quiet machine (260 us) its
// wake-ups come late on average, spread evenly on a log scale from 1 to
// kMostLateScale (4.2 ms). Six runs of one workload pinned to 2 cores of a
// machine shared with others' builds woke 0.7 to 6.1 ms late on average: a
// throttled thread at 23 % got 2.90 % to 2.72 % of a CPU at ratio 8 (cycles
// of 81 to 86 ms), where a quiet machine gives 2.92 %.
//
// Without a seed nothing is drawn: the clock starts on a tick, every thread
// at 0, the module's sleeps wake on time and the workload's at their mean:
// the one deterministic path of a single run.
//
// Not thread-safe: one driver draws (the simulation, under its advance lock).
#pragma once

#include <cstdint>

namespace swhost {

constexpr double kMostLateScale = 16;

class CMachineChances {
 public:
  CMachineChances() = default;
  explicit CMachineChances(uint64_t nSeed);

  bool Drawn() const { return m_bDrawn; }
  // How far past a tick of the kernel's clock the run starts, under one tick.
  uint64_t TickPhaseUs();
  // How long after the start a thread begins its first cycle, under one
  // 10 ms slice: `run` starts its threads at a moment the module's sleeps
  // know nothing of.
  uint64_t StartOffsetUs();
  // How late a sleep of a workload's thread wakes up: spread evenly from 0
  // to twice nMeanUs times the run's scale; nMeanUs when nothing is drawn.
  uint64_t LateUs(uint64_t nMeanUs);
  // How late a sleep of the module wakes up: as LateUs, but 0 when nothing
  // is drawn (the module's sleeps of the one path end on time).
  uint64_t ModuleLateUs(uint64_t nMeanUs);

 private:
  uint64_t Below(uint64_t nBound);  // in [0, nBound)

  bool m_bDrawn = false;
  uint64_t m_nState = 0;
  double m_dLateScale = 1;  // how much later than the measured mean wake-ups come
};

// The seed of run nRun's chances (from 2 on: run 1 draws none), from the
// seed the command line gives.
uint64_t RunSeed(uint64_t nSeed, unsigned long nRun);

}  // namespace swhost
