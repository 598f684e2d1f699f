// The OpenMetrics file: each family once, its samples in time order, counter
// families named without "_total", label values escaped, "# EOF" last.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "exporter/OpenMetrics.h"
#include "tests/testhost/TempFolder.h"

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// Builds a family that holds one sample. The help text carries a backslash, quotes and a line
// break, so a test that compares the whole output also checks how help is escaped.
MetricFamily Family(const char* pszName, MetricType eType, double dValue, std::int64_t nMs,
                    std::vector<ClientMetric::Label> lLabels = {}) {
  // The value goes into the member that matches the type, counter or gauge, and the other keeps
  // its default. A type other than Counter is filled in as a gauge.
  ClientMetric metric;
  metric.label = std::move(lLabels);
  (eType == MetricType::Counter ? metric.counter.value : metric.gauge.value) = dValue;
  metric.timestamp_ms = nMs;
  return {pszName, "help \\ \"text\"\nsecond line", eType, {metric}};
}

// The files this process holds open whose names lie in folder (removed ones
// too, as the kernel names them: "NAME (deleted)", "#INODE (deleted)"), and
// the bytes they hold.
struct OpenFiles {
  // Counts descriptors, not names, so a file that was removed while open still counts.
  int nCount = 0;
  off_t nBytes = 0;
};
// Compares the parent of each descriptor's link target with folder, so folder must be spelled as
// the kernel spells it. A descriptor on the folder itself is not counted, since its parent is the
// directory above.
OpenFiles OpenFilesIn(const std::filesystem::path& folder) {
  OpenFiles files;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    // The overload with an error code does not throw, so a descriptor that closes between the
    // listing and this call is skipped.
    const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), error);
    struct stat st {};
    // stat goes through the /proc link to the open file itself, so it gives the size even when the
    // name is gone.
    if (error || target.parent_path() != folder || stat(entry.path().c_str(), &st) != 0) continue;
    ++files.nCount;
    files.nBytes += st.st_size;
  }
  return files;
}

}  // namespace

// Two rounds of samples go in, and the output is grouped by family instead of by round. The second
// round names the families in another order, which must not change the order set by the first.
TEST(OpenMetrics, EachFamilyOnceInTimeOrderThenEof) {
  swexport::COpenMetricsWriter writer;
  std::string strReason;
  // Times go in as milliseconds and come out as seconds with three decimals: 1700000001500 becomes
  // 1700000001.500.
  ASSERT_TRUE(writer.Add({Family("syswatch_passes_total", MetricType::Counter, 1, 1700000000000),
                          Family("syswatch_sleep_ratio", MetricType::Gauge, 1, 1700000000000)},
                         strReason));
  // A family first seen later comes after those seen before it.
  ASSERT_TRUE(writer.Add({Family("syswatch_passes_total", MetricType::Counter, 2, 1700000001500),
                          Family("syswatch_busiest_thread_info", MetricType::Gauge, 1,
                                 1700000001500, {{"name", "a\"b\\c\nd"}, {"tid", "7"}}),
                          Family("syswatch_sleep_ratio", MetricType::Gauge, 5, 1700000001500)},
                         strReason));
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  ASSERT_TRUE(writer.Finish(out, strReason)) << strReason;
  // The stream was just written, and C requires a repositioning before it is read. This also goes
  // back to the first byte.
  std::rewind(out);
  std::string text;
  char buf[4096];
  // fread gives no terminating NUL, so exactly the n bytes read are appended. A count of 0 ends
  // the loop.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, out)) != 0;) text.append(buf, n);
  std::fclose(out);
  // As bytes in the file, the backslash is doubled, each quote has a backslash before it, and the
  // line break is a backslash and an n, which keeps the help on one line.
  const char* const pszHelp = "help \\\\ \\\"text\\\"\\nsecond line";
  EXPECT_EQ(text, std::string("# TYPE syswatch_passes counter\n# HELP syswatch_passes ") + pszHelp +
                      "\n"
                      "syswatch_passes_total 1 1700000000.000\n"
                      "syswatch_passes_total 2 1700000001.500\n"
                      "# TYPE syswatch_sleep_ratio gauge\n# HELP syswatch_sleep_ratio " +
                      pszHelp +
                      "\n"
                      "syswatch_sleep_ratio 1 1700000000.000\n"
                      "syswatch_sleep_ratio 5 1700000001.500\n"
                      "# TYPE syswatch_busiest_thread_info gauge\n"
                      "# HELP syswatch_busiest_thread_info " +
                      pszHelp +
                      "\n"
                      "syswatch_busiest_thread_info{name=\"a\\\"b\\\\c\\nd\",tid=\"7\"} 1 "
                      "1700000001.500\n"
                      "# EOF\n");
}

// Each text must be short yet give the same double when parsed: 0.1 stays "0.1", while a third
// needs sixteen digits. The value is passed on its own, and metric supplies the time, 5 ms,
// written as 0.005.
TEST(OpenMetrics, NumbersReadBackExactly) {
  ClientMetric metric;
  metric.timestamp_ms = 5;
  const struct {
    double dValue;
    const char* pszText;
  } cases[] = {{0, "0"},
               {0.1, "0.1"},
               {1e-9, "1e-09"},
               {123456789012, "123456789012"},
               {1.0 / 3, "0.3333333333333333"}};
  for (const auto& c : cases)
    EXPECT_EQ(swexport::OpenMetricsSample("x", metric, c.dValue),
              std::string("x ") + c.pszText + " 0.005");
}

// Opening /dev/full succeeds and writing to it fails with ENOSPC. One small sample fits in the
// stream's buffer, so the error shows up only at a flush, which Finish must do before it reports
// success.
TEST(OpenMetrics, FinishFailsOnAFullDevice) {
  swexport::COpenMetricsWriter writer;
  std::string strReason;
  ASSERT_TRUE(writer.Add({Family("g", MetricType::Gauge, 1, 0)}, strReason));
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  EXPECT_FALSE(writer.Finish(full, strReason));
  EXPECT_NE(strReason.find("No space left on device"), std::string::npos) << strReason;
  std::fclose(full);
}

// The samples wait beside the file that Finish writes, on its file system, so
// that a full disk or a file size limit stops the run at its first failed
// write; once copied they take no room, and nothing of them stays.
TEST(OpenMetrics, TemporariesInTheFolderGiven) {
  testhost::CTempFolder folder("openmetrics_test");
  ASSERT_FALSE(folder.Path().empty());
  // O_PATH gives a descriptor that serves to name the folder, not to read it.
  const int nFolderFd = open(folder.Path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(nFolderFd, 0);
  {
    // The inner scope ends the writer's life before the last count, which shows that it leaves no
    // file open.
    swexport::COpenMetricsWriter writer(nFolderFd);
    std::string strReason;
    ASSERT_TRUE(writer.Add(
        {Family("a", MetricType::Gauge, 1, 0), Family("b_total", MetricType::Counter, 2, 0)},
        strReason))
        << strReason;
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    // Flushes every output stream of the process, so that samples still in stdio buffers show in
    // the file sizes below.
    ASSERT_EQ(std::fflush(nullptr), 0);
    // One open file for each of the two families. The file behind out lies in another folder and
    // is not counted.
    EXPECT_EQ(OpenFilesIn(folder.Path()).nCount, 2);
    EXPECT_GT(OpenFilesIn(folder.Path()).nBytes, 0);
    // The files are open but have no name in the folder, so nothing is left there even if the
    // process dies.
    EXPECT_TRUE(std::filesystem::is_empty(folder.Path()));
    EXPECT_TRUE(writer.Finish(out, strReason)) << strReason;
    EXPECT_GT(std::ftell(out), 0);
    // Only the bytes must be gone at this point. The descriptors may stay open until the writer is
    // destroyed.
    EXPECT_EQ(OpenFilesIn(folder.Path()).nBytes, 0);
    std::fclose(out);
  }
  EXPECT_EQ(OpenFilesIn(folder.Path()).nCount, 0);
  close(nFolderFd);
}
