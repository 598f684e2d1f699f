// Basic auth's parts: the header's credentials, the users' checks and what
// is remembered of them, and the bounded pool the checks run on.
#include <crypt.h>
#include <time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>

#include "exporter/BasicAuth.h"
#include "exporter/WorkPool.h"

namespace swexport {
namespace {

std::string BcryptHash(const char* pszPassword, int nCost) {
  char szSalt[CRYPT_GENSALT_OUTPUT_SIZE];
  EXPECT_TRUE(crypt_gensalt_rn("$2b$", nCost, nullptr, 0, szSalt, sizeof szSalt));
  crypt_data data{};
  return crypt_r(pszPassword, szSalt, &data);
}

TEST(BasicAuthTest, ReadsTheCredentialsOfAHeaderInAnyCase) {
  const struct {
    const char* pszValue;
    const char* pszUser;  // null: no credentials
    const char* pszPassword;
  } kCases[] = {
      {"Basic dXNlcjpwdw==", "user", "pw"},
      {"basic dXNlcjpwdw==", "user", "pw"},
      {"BASIC dXNlcjpwdw==", "user", "pw"},
      {"  Basic   dXNlcjpwdw==  ", "user", "pw"},
      {"Basic dXNlcjpwOnc=", "user", "p:w"},  // the first colon ends the user
      {"Basic OnB3", "", "pw"},
      {"Basic dXNlcjo=", "user", ""},
      {"Bearer dXNlcjpwdw==", nullptr, nullptr},
      {"Basic", nullptr, nullptr},
      {"Basic ", nullptr, nullptr},
      {"Basicx dXNlcjpwdw==", nullptr, nullptr},
      {"Basic dXNlcg==", nullptr, nullptr},      // no colon
      {"Basic dXNlcjpwdw", nullptr, nullptr},    // no padding
      {"Basic dXNl*jpwdw==", nullptr, nullptr},  // not base64
      {"Basic dXNlcjpwdw== x", nullptr, nullptr},
      {"", nullptr, nullptr},
  };
  for (const auto& c : kCases) {
    Credentials credentials;
    EXPECT_EQ(ParseBasicAuth(c.pszValue, credentials), c.pszUser != nullptr) << c.pszValue;
    if (!c.pszUser) continue;
    EXPECT_EQ(credentials.strUser, c.pszUser) << c.pszValue;
    EXPECT_EQ(credentials.strPassword, c.pszPassword) << c.pszValue;
  }
}

TEST(BasicAuthTest, ChecksAndRemembersOnlyWhatMatched) {
  CBasicAuth auth({{"alice", BcryptHash("s3cret", 4)}, {"bob", BcryptHash("other", 4)}});
  const Credentials right{"alice", "s3cret"}, wrong{"alice", "s3cre"}, crossed{"bob", "s3cret"},
      unknown{"carol", "s3cret"};
  EXPECT_TRUE(auth.Check(right));
  for (const Credentials& c : {wrong, crossed, unknown}) EXPECT_FALSE(auth.Check(c)) << c.strUser;
  EXPECT_FALSE(auth.Remembered(right));
  auth.Remember(right);
  EXPECT_TRUE(auth.Remembered(right));
  for (const Credentials& c : {wrong, crossed, unknown})
    EXPECT_FALSE(auth.Remembered(c)) << c.strUser << " " << c.strPassword;
}

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// The least CPU time (this thread's, whatever the load) of three checks.
double CheckCost(const CBasicAuth& auth, const Credentials& credentials) {
  double dLeast = 1e9;
  for (int i = 0; i < 3; ++i) {
    const double dStart = ThreadCpuSeconds();
    EXPECT_FALSE(auth.Check(credentials));
    dLeast = std::min(dLeast, ThreadCpuSeconds() - dStart);
  }
  return dLeast;
}

// An unknown user costs a bcrypt of the costliest user's cost, as a known
// one with a wrong password does: its answer tells no user names. (A wide
// bound: the two are the same work.)
TEST(BasicAuthTest, AnUnknownUserCostsWhatAKnownOneDoes) {
  CBasicAuth auth({{"cheap", BcryptHash("pw", 4)}, {"scraper", BcryptHash("pw", 9)}});
  const double dKnown = CheckCost(auth, {"scraper", "wrong"});
  const double dUnknown = CheckCost(auth, {"nobody", "wrong"});
  EXPECT_GT(dUnknown, dKnown / 3) << dKnown << " s known, " << dUnknown << " s unknown";
  EXPECT_GT(dKnown, dUnknown / 3) << dKnown << " s known, " << dUnknown << " s unknown";
}

// A job that holds the pool's thread until released.
class CGate {
 public:
  void Hold() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_bHeld = true;
    m_changed.notify_all();
    m_changed.wait(lock, [this] { return m_bOpen; });
  }
  void WaitHeld() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [this] { return m_bHeld; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bOpen = true;
    m_changed.notify_all();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_bHeld = false, m_bOpen = false;
};

TEST(WorkPoolTest, RefusesAJobWhenTheQueueIsFull) {
  CGate gate;
  std::mutex mutex;
  std::condition_variable done;
  int nDone = 0;
  auto count = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    ++nDone;
    done.notify_all();
  };
  {
    CWorkPool pool(1, 2, "test-pool");
    ASSERT_TRUE(pool.TryPost([&] { gate.Hold(); }));
    gate.WaitHeld();
    EXPECT_TRUE(pool.TryPost(count));
    EXPECT_TRUE(pool.TryPost(count));
    EXPECT_FALSE(pool.TryPost(count));  // two wait already
    gate.Open();
    std::unique_lock<std::mutex> lock(mutex);
    done.wait(lock, [&] { return nDone == 2; });
    EXPECT_TRUE(pool.TryPost([] {}));  // room again
  }
  EXPECT_EQ(nDone, 2);
}

}  // namespace
}  // namespace swexport
