/*
 * Turns one snapshot of the module's state into prometheus-cpp metric families, and thread names
 * into text that a label can carry. MakeFamilies drives it: it fills one CFamilies builder with
 * the series that are present in every result, hands a table, if there is one, to AddTable and
 * AddThreads, adds the optional readings and moves the finished list out. The builder has a
 * current family, the last one started, so each family has to be completed before the next begins.
 * Nothing is kept between calls.
 */
#include "exporter/Families.h"

#include <cstddef>

namespace swexport {

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;
using Labels = std::vector<ClientMetric::Label>;

// A double, so that dividing an integer load by it keeps the fraction: a load of 2500 becomes
// 0.25.
constexpr double kFullCpu = 10000;  // the module's unit for one CPU fully busy

// Collects families in the order they are started. Family must come before the first Add, since
// Add writes to the last element of the list and does not test for an empty one. Both return the
// builder, so calls can be chained.
class CFamilies {
 public:
  explicit CFamilies(std::int64_t nTimestampMs) : m_nTimestampMs(nTimestampMs) {}

  // Starts a family; the samples added next belong to it.
  CFamilies& Family(const char* pszName, MetricType eType, const char* pszHelp) {
    m_lFamilies.push_back({pszName, pszHelp, eType, {}});
    return *this;
  }
  CFamilies& Add(double dValue, Labels lLabels = {}) {
    ClientMetric metric;
    metric.label = std::move(lLabels);
    // A ClientMetric has a separate slot for each metric type, and readers look only at the one
    // that fits the family's type, as COpenMetricsWriter::Add does. A value put in the other slot
    // would read as 0.
    if (m_lFamilies.back().type == MetricType::Counter)
      metric.counter.value = dValue;
    else
      metric.gauge.value = dValue;
    metric.timestamp_ms = m_nTimestampMs;
    m_lFamilies.back().metric.push_back(std::move(metric));
    return *this;
  }
  // Moves the list out, so this is the last call on a builder.
  std::vector<MetricFamily> Take() { return std::move(m_lFamilies); }

 private:
  std::int64_t m_nTimestampMs;
  std::vector<MetricFamily> m_lFamilies;
};

// Threads may share a name; the id keeps their label sets apart. The name can hold arbitrary
// bytes, hence LabelValue.
Labels ThreadLabels(const ThreadEntry& entry) {
  return {{"name", LabelValue(entry.strName)}, {"tid", std::to_string(entry.nTid)}};
}

// Goes through the entries once per family, because a sample can only join the family started
// last. The early return keeps families without samples out of the result. The pointers lead into
// the snapshot's table, which must live until this returns.
void AddThreads(CFamilies& families, const std::vector<const ThreadEntry*>& lEntries) {
  if (lEntries.empty()) return;
  families.Family("syswatch_thread_samples_total", MetricType::Counter,
                  "Samples the module took of the thread since its table entry was made.");
  for (const ThreadEntry* pEntry : lEntries) families.Add(pEntry->nStatCnt, ThreadLabels(*pEntry));
  families.Family("syswatch_thread_hits_total", MetricType::Counter,
                  "Samples in which the thread used 1 % of one CPU or more.");
  for (const ThreadEntry* pEntry : lEntries) families.Add(pEntry->nHitCnt, ThreadLabels(*pEntry));
  families.Family("syswatch_thread_load_ratio", MetricType::Gauge,
                  "The thread's average load over its samples, a fraction of one CPU.");
  for (const ThreadEntry* pEntry : lEntries)
    families.Add(pEntry->nAvgLoad / kFullCpu, ThreadLabels(*pEntry));
  families.Family("syswatch_thread_overloaded", MetricType::Gauge,
                  "1 when the module counts the thread as overloaded (a hit since its entry "
                  "was made), else 0.");
  for (const ThreadEntry* pEntry : lEntries)
    families.Add(pEntry->nHitCnt != 0 ? 1 : 0, ThreadLabels(*pEntry));
}

void AddTable(CFamilies& families, const TableReading& table, PerThread ePerThread) {
  families
      .Family("syswatch_table_entries", MetricType::Gauge,
              "Entries in the module's thread table at its last answer (0 while it names no "
              "busiest thread).")
      .Add(static_cast<double>(table.lEntries.size()));
  families
      .Family("syswatch_table_age_seconds", MetricType::Gauge,
              "Age of the module's answer that the table series were read from.")
      .Add(table.dAgeSeconds);
  // Looked up whatever ePerThread says, because the info series below needs the name even when no
  // thread is shown. With ids 11 and 12 and 12 the busiest, All shows both, Busiest shows 12 and
  // Off shows none, yet pBusiest points to 12 in all three cases.
  const ThreadEntry* pBusiest = nullptr;
  std::vector<const ThreadEntry*> lShown;
  for (const ThreadEntry& entry : table.lEntries) {
    if (table.nBusiestTid != 0 && entry.nTid == table.nBusiestTid) pBusiest = &entry;
    if (ePerThread == PerThread::All ||
        (ePerThread == PerThread::Busiest && entry.nTid == table.nBusiestTid))
      lShown.push_back(&entry);
  }
  AddThreads(families, lShown);
  // Id 0 means that no busiest thread is named: the entry count and the age are already added, and
  // both busiest-thread families stay out.
  if (table.nBusiestTid == 0) return;
  families
      .Family("syswatch_busiest_thread_load_ratio", MetricType::Gauge,
              "The busiest thread's average load, a fraction of one CPU.")
      .Add(table.nBusiestAvg / kFullCpu);
  // A temporary entry, so that ThreadLabels makes the same labels as for the per-thread series. If
  // the table has no entry for the id, the name label is empty.
  ThreadEntry busiest;
  busiest.nTid = table.nBusiestTid;
  if (pBusiest) busiest.strName = pBusiest->strName;
  families
      .Family("syswatch_busiest_thread_info", MetricType::Gauge,
              "Which thread the module names the busiest: its id and name, value 1.")
      .Add(1, ThreadLabels(busiest));
}

}  // namespace

const char* Version() { return SYSWATCH_VERSION; }

// Compares the whole text, so the strings must equal the module's log lines to the letter; a
// changed word there would end the counting of that notice. Other log text gives no notice.
std::optional<Notice> NoticeOf(const std::string& strText) {
  if (strText == "Enter sleep ratio adjust !!!") return Notice::Enter;
  if (strText == "Exit sleep ratio adjust slow !!!") return Notice::ExitSlow;
  if (strText == "Exit sleep ratio adjust !!!") return Notice::Exit;
  return std::nullopt;
}

std::vector<MetricFamily> MakeFamilies(const Snapshot& snapshot, PerThread ePerThread,
                                       std::int64_t nTimestampMs) {
  CFamilies families(nTimestampMs);
  families
      .Family("syswatch_build_info", MetricType::Gauge,
              "The SysWatch build: its version as a label, value 1.")
      .Add(1, {{"version", Version()}});
  families
      .Family("syswatch_sleep_ratio", MetricType::Gauge,
              "The sleep ratio in force for the host's throttled thread (1, 2, 4, 5 or 8).")
      .Add(snapshot.nSleepRatio);
  families
      .Family("syswatch_sleep_ratio_changes_total", MetricType::Counter,
              "Changes of the sleep ratio.")
      .Add(static_cast<double>(snapshot.nRatioChanges));
  families.Family("syswatch_notices_total", MetricType::Counter,
                  "Notices the module logged as it regulates the ratio, by kind.");
  // kKinds[i] labels nNotices[i], so both must keep the same order. A kind that has not occurred
  // still gets a sample, with value 0.
  const char* const kKinds[] = {"enter", "exit_slow", "exit"};
  for (size_t i = 0; i < 3; ++i)
    families.Add(static_cast<double>(snapshot.nNotices[i]), {{"kind", kKinds[i]}});
  // From here on a reading may be absent. The tests ask for presence, not for value: a pass count
  // of 0 is exported, a missing one leaves its family out.
  if (snapshot.table) AddTable(families, *snapshot.table, ePerThread);
  if (snapshot.dThrottledCpuSeconds)
    families
        .Family("syswatch_throttled_thread_cpu_seconds_total", MetricType::Counter,
                "CPU time of the host's throttled thread.")
        .Add(*snapshot.dThrottledCpuSeconds);
  if (snapshot.nPasses)
    families.Family("syswatch_passes_total", MetricType::Counter, "Passes the module ended.")
        .Add(static_cast<double>(*snapshot.nPasses));
  if (snapshot.dWatcherCpuSeconds)
    families
        .Family("syswatch_watcher_cpu_seconds_total", MetricType::Counter,
                "CPU time of the module's SysWatch thread.")
        .Add(*snapshot.dWatcherCpuSeconds);
  return families.Take();
}

namespace {

// The length of the well-formed UTF-8 sequence at p (at most n bytes
// there), 0 when there is none.
size_t SequenceLength(const unsigned char* p, size_t n) {
  // Reads the first byte unasked, so n must be at least 1; the loop in LabelValue sees to that.
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  size_t nLen;
  // nMin is the smallest code point that needs the sequence's length, which exposes overlong
  // forms: C0 AF decodes to 0x2F, below 0x80. The valid C3 A9 gives 3, then 3 * 64 + 0x29 = 0xE9.
  unsigned int nMin, nCode;
  if ((c & 0xE0) == 0xC0) {
    nLen = 2, nMin = 0x80, nCode = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    nLen = 3, nMin = 0x800, nCode = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    nLen = 4, nMin = 0x10000, nCode = c & 0x07;
  } else {
    // A continuation byte or F8 and above cannot begin a sequence.
    return 0;
  }
  // Must precede the loop, which would otherwise read past the end of a name cut off inside a
  // character.
  if (n < nLen) return 0;
  for (size_t i = 1; i < nLen; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    nCode = (nCode << 6) | (p[i] & 0x3F);
  }
  // Overlong forms, UTF-16 surrogates and code points beyond Unicode are not UTF-8.
  if (nCode < nMin || (nCode >= 0xD800 && nCode <= 0xDFFF) || nCode > 0x10FFFF) return 0;
  return nLen;
}

}  // namespace

// Copies well-formed sequences whole and replaces other bytes singly. Stepping one byte after a
// bad one lets the next valid character survive: 'a', E2, 82, 'z' becomes 'a', two replacement
// characters and 'z'. The result can be up to three times as long as the input.
std::string LabelValue(const std::string& strBytes) {
  std::string strOut;
  const auto* p = reinterpret_cast<const unsigned char*>(strBytes.data());
  for (size_t i = 0, n = strBytes.size(); i < n;) {
    if (size_t nLen = SequenceLength(p + i, n - i)) {
      strOut.append(strBytes, i, nLen);
      i += nLen;
    } else {
      strOut += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return strOut;
}

}  // namespace swexport
