// The sampler against a workload of known shape: a thread that spends 70 %
// of its CPU time in one function and 30 % in another, built with frame
// pointers and without, sampled for at least 2,000 samples each, which puts
// 5 points at about five standard deviations of the sampling's spread.
// ThreadSanitizer defers signals to its own safe points, which moves the
// samples: there only the safety of the signal path is checked.
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hotthreads/Sampler.h"
#include "tests/hotthreads/Workload.h"
#include "tests/testhost/Sanitizer.h"

namespace {

constexpr uint64_t kSamples = 2000;

struct CShares {
  uint64_t nSamples = 0;
  uint64_t nWhole = 0;                      // stacks whose frame chain reached the thread's start
  std::map<std::string, uint64_t> running;  // by the running function
  std::map<std::string, uint64_t> under;    // by any frame of the stack
};

void Add(const hotthreads::CThreadProfile& profile, CShares& shares) {
  for (const hotthreads::CStack& stack : profile.lStacks) {
    shares.nSamples += stack.nCount;
    if (!stack.bBroken && !stack.bTruncated) shares.nWhole += stack.nCount;
    if (stack.lFrames.empty()) continue;
    shares.running[stack.lFrames.back().strFunction] += stack.nCount;
    std::map<std::string, bool> seen;
    for (const hotthreads::CFrame& frame : stack.lFrames) {
      if (!seen[frame.strFunction]) shares.under[frame.strFunction] += stack.nCount;
      seen[frame.strFunction] = true;
    }
  }
}

double Percent(uint64_t nPart, uint64_t nWhole) {
  return nWhole == 0 ? 0.0 : 100.0 * static_cast<double>(nPart) / static_cast<double>(nWhole);
}

TEST(Shares, TheRunningFunctionsSharesHoldWithinFivePoints) {
  std::atomic<bool> bStop{false};
  std::atomic<long> nFpTid{0};
  std::atomic<long> nNoFpTid{0};
  std::thread withFp([&] {
    nFpTid.store(static_cast<long>(syscall(SYS_gettid)));
    workload::fp::BusyLoop(bStop);
  });
  std::thread withoutFp([&] {
    nNoFpTid.store(static_cast<long>(syscall(SYS_gettid)));
    workload::nofp::BusyLoop(bStop);
  });
  while (nFpTid.load() == 0 || nNoFpTid.load() == 0) std::this_thread::yield();

  hotthreads::CSamplerOptions options;
  options.nRate = 250;  // the kernel's clock tick: one sample a tick at most
  CShares fp;
  CShares nofp;
  // Each sampling lasts up to a minute: ten of them give each thread
  // 2,000 samples even at a twentieth of a CPU.
  for (int i = 0; i < 10 && (fp.nSamples < kSamples || nofp.nSamples < kSamples); ++i) {
    hotthreads::CSampleRequest request;
    request.lTids = {nFpTid.load(), nNoFpTid.load()};
    request.nDurationMs = hotthreads::kMaxDurationMs;
    request.nUntilSamples = kSamples - std::min(fp.nSamples, nofp.nSamples);
    std::vector<hotthreads::CThreadProfile> lProfiles;
    std::string strError;
    ASSERT_TRUE(hotthreads::SampleThreads(request, options, lProfiles, strError)) << strError;
    ASSERT_EQ(lProfiles.size(), 2u);
    Add(lProfiles[0], fp);
    Add(lProfiles[1], nofp);
  }
  bStop.store(true);
  withFp.join();
  withoutFp.join();

  ASSERT_GE(fp.nSamples, kSamples);
  ASSERT_GE(nofp.nSamples, kSamples);
  if (testhost::kThreadSanitizer) return;
  struct {
    const char* pszBuild;
    const CShares& shares;
    const char* pszNamespace;
  } const cases[] = {{"with frame pointers", fp, "workload::fp::"},
                     {"without frame pointers", nofp, "workload::nofp::"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszBuild);
    // The share of the samples in which the function of the workload's
    // namespace runs, or is on the stack.
    const auto share = [&c](const std::map<std::string, uint64_t>& counts, const char* pszName) {
      const auto it = counts.find(std::string(c.pszNamespace).append(pszName));
      return Percent(it == counts.end() ? 0 : it->second, c.shares.nSamples);
    };
    EXPECT_NEAR(share(c.shares.running, "SpinSeventy(unsigned long, unsigned long)"), 70.0, 5.0);
    EXPECT_NEAR(share(c.shares.running, "SpinThirty(unsigned long, unsigned long)"), 30.0, 5.0);
    // The stacks reach through the loop to the thread's start, frame
    // pointers or not.
    EXPECT_GE(share(c.shares.under, "BusyLoop(std::atomic<bool> const&)"), 95.0);
    EXPECT_GE(Percent(c.shares.nWhole, c.shares.nSamples), 95.0);
  }
}

}  // namespace
