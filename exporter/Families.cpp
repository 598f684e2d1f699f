/*
 * Turns one snapshot of the exporter's state into the metric families that a serializer writes
 * out. The table kSeries drives it: MakeFamilies opens a family for each row in turn and fills it
 * with the row's single value or lets the row's Add function put in labelled samples. Functions
 * that report per thread go through ShownRows, which applies the PerThread choice, and label their
 * samples with ThreadLabels. Families left without a sample are dropped at the end. LabelValue
 * makes the bytes of a thread's name fit to be a label.
 */
#include "exporter/Families.h"

#include <cstddef>

namespace swexport {

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;
using Labels = std::vector<ClientMetric::Label>;

// A double, so that integer loads divide without being cut to 0: a load of 2500 gives 0.25.
constexpr double kFullCpu = 10000;  // the module's unit for one CPU fully busy

// Collects families in the order they are started. Family must come before the first Add, since
// Add writes to the last family of the list and an empty list has none.
class CFamilies {
 public:
  explicit CFamilies(std::int64_t nTimestampMs) : m_nTimestampMs(nTimestampMs) {}

  // Starts a family; the samples added next belong to it.
  CFamilies& Family(const char* pszName, MetricType eType, const char* pszHelp) {
    // The fields are filled in the order name, help, type, samples, which differs from the order
    // of the parameters.
    m_lFamilies.push_back({pszName, pszHelp, eType, {}});
    return *this;
  }
  CFamilies& Add(double dValue, Labels lLabels = {}) {
    ClientMetric metric;
    metric.label = std::move(lLabels);
    // The serializer reads the member that fits the family's type; a counter's value put in the
    // gauge would be shown as 0.
    if (m_lFamilies.back().type == MetricType::Counter)
      metric.counter.value = dValue;
    else
      metric.gauge.value = dValue;
    metric.timestamp_ms = m_nTimestampMs;
    m_lFamilies.back().metric.push_back(std::move(metric));
    return *this;
  }
  // The families made, without those that got no sample.
  std::vector<MetricFamily> Take() {
    // Moves the families out, so this is the last call on the object.
    std::vector<MetricFamily> lFamilies;
    for (MetricFamily& family : m_lFamilies)
      if (!family.metric.empty()) lFamilies.push_back(std::move(family));
    return lFamilies;
  }

 private:
  std::int64_t m_nTimestampMs;
  std::vector<MetricFamily> m_lFamilies;
};

// The tid keeps two threads of the same name apart; without it their samples would be duplicates
// of one series.
Labels ThreadLabels(const ThreadRow& row) {
  return {{"name", LabelValue(row.strName)}, {"tid", std::to_string(row.nTid)}};
}

// The rows a snapshot shows per thread: none before the first answer.
std::vector<const ThreadRow*> ShownRows(const Snapshot& snapshot, PerThread ePerThread) {
  // The pointers refer into the snapshot's table and hold only as long as the snapshot does. Rows
  // keep the table's order, as nothing here sorts them. A PerThread value other than All and
  // Busiest gives no rows, and so no per-thread families.
  std::vector<const ThreadRow*> lRows;
  if (!snapshot.table) return lRows;
  for (const ThreadRow& row : snapshot.table->vecRows)
    if (ePerThread == PerThread::All ||
        (ePerThread == PerThread::Busiest && row.nTid == snapshot.table->nBusiestTid))
      lRows.push_back(&row);
  return lRows;
}

// One field of the shown rows, one sample each.
template <typename Value>
void AddThreads(CFamilies& families, const Snapshot& snapshot, PerThread ePerThread,
                Value fnValue) {
  for (const ThreadRow* pRow : ShownRows(snapshot, ePerThread))
    families.Add(fnValue(*pRow), ThreadLabels(*pRow));
}

// Before the module's first answer this gives a default-made table, so series of a single value
// still get their sample. The table is static because a reference to it is returned.
const TableAnswer& LastTable(const Snapshot& snapshot) {
  static const TableAnswer kNone;
  return snapshot.table ? *snapshot.table : kNone;
}

// One family: its samples are one value of the snapshot (Value), or made by
// Add (labelled ones; a family that gets none is left out).
struct Series {
  const char* pszName;
  MetricType eType;
  const char* pszHelp;
  // Each row sets exactly one of Value and Add and leaves the other null: MakeFamilies tests Value
  // and calls Add without a test when it is null. The lambdas must capture nothing, or they would
  // not convert to these pointers.
  double (*Value)(const Snapshot& snapshot);
  void (*Add)(CFamilies& families, const Snapshot& snapshot, PerThread ePerThread);
};

// Every series, in the order of the exposition. A series that the snapshot
// already holds is one more line here.
const Series kSeries[] = {
    {"syswatch_build_info", MetricType::Gauge,
     "The SysWatch build: its version as a label, value 1.", nullptr,
     [](CFamilies& families, const Snapshot&, PerThread) {
       families.Add(1, {{"version", Version()}});
     }},
    {"syswatch_sleep_ratio", MetricType::Gauge,
     "The sleep ratio in force for the host's throttled thread (1, 2, 4, 5 or 8).",
     [](const Snapshot& s) -> double { return s.nSleepRatio; }, nullptr},
    {"syswatch_sleep_ratio_changes_total", MetricType::Counter, "Changes of the sleep ratio.",
     [](const Snapshot& s) { return static_cast<double>(s.nRatioChanges); }, nullptr},
    {"syswatch_notices_total", MetricType::Counter,
     "Notices the module logged as it regulates the ratio, by kind.", nullptr,
     [](CFamilies& families, const Snapshot& s, PerThread) {
       // The order must match the indexes of nNotices, as the position alone ties a count to its
       // kind. A kind with a count of 0 is shown too.
       const char* const kKinds[] = {"enter", "exit_slow", "exit"};
       for (size_t i = 0; i < 3; ++i)
         families.Add(static_cast<double>(s.nNotices[i]), {{"kind", kKinds[i]}});
     }},
    {"syswatch_module_running", MetricType::Gauge,
     "1 while the module's face is set in the host's monitor (from StartWork to StopWork), "
     "else 0.",
     [](const Snapshot& s) -> double { return s.bModuleRunning ? 1 : 0; }, nullptr},
    {"syswatch_table_entries", MetricType::Gauge,
     "Entries in the module's thread table at its last answer (0 while it names no busiest "
     "thread).",
     [](const Snapshot& s) { return static_cast<double>(LastTable(s).vecRows.size()); }, nullptr},
    {"syswatch_table_age_seconds", MetricType::Gauge,
     "Age of the module's answer that the table series were read from; before the first, how "
     "long the exporter has waited for one.",
     [](const Snapshot& s) { return s.dTableAgeSeconds; }, nullptr},
    {"syswatch_table_full", MetricType::Gauge,
     "1 when the module's table held its most entries (100) at its last answer: a thread first "
     "seen then goes unwatched.",
     [](const Snapshot& s) -> double { return LastTable(s).Full() ? 1 : 0; }, nullptr},
    {"syswatch_throttled_thread_watched", MetricType::Gauge,
     "1 when the host's throttled thread had an entry in the module's table at its last "
     "answer: only then does the module regulate it.",
     [](const Snapshot& s) -> double { return LastTable(s).ThrottledWatched() ? 1 : 0; }, nullptr},
    {"syswatch_thread_samples_total", MetricType::Counter,
     "Samples the module took of the thread since its table entry was made.", nullptr,
     [](CFamilies& families, const Snapshot& s, PerThread e) {
       AddThreads(families, s, e, [](const ThreadRow& row) -> double { return row.nStatCnt; });
     }},
    {"syswatch_thread_hits_total", MetricType::Counter,
     "Samples in which the thread used 1 % of one CPU or more.", nullptr,
     [](CFamilies& families, const Snapshot& s, PerThread e) {
       AddThreads(families, s, e, [](const ThreadRow& row) -> double { return row.nHitCnt; });
     }},
    {"syswatch_thread_load_ratio", MetricType::Gauge,
     "The thread's average load over its samples, a fraction of one CPU.", nullptr,
     [](CFamilies& families, const Snapshot& s, PerThread e) {
       AddThreads(families, s, e, [](const ThreadRow& row) { return row.nAvgLoad / kFullCpu; });
     }},
    {"syswatch_thread_overloaded", MetricType::Gauge,
     "1 when the module counts the thread as overloaded (a hit since its entry was made), else "
     "0.",
     nullptr,
     [](CFamilies& families, const Snapshot& s, PerThread e) {
       AddThreads(families, s, e,
                  [](const ThreadRow& row) -> double { return row.nHitCnt != 0 ? 1 : 0; });
     }},
    {"syswatch_busiest_thread_load_ratio", MetricType::Gauge,
     "The busiest thread's average load, a fraction of one CPU (0 while there is none).",
     [](const Snapshot& s) { return LastTable(s).nBusiestAvg / kFullCpu; }, nullptr},
    {"syswatch_busiest_thread_info", MetricType::Gauge,
     "Which thread the module names the busiest: its id and name, value 1.", nullptr,
     [](CFamilies& families, const Snapshot& s, PerThread) {
       const TableAnswer& table = LastTable(s);
       // Id 0 stands for no busiest thread; with no sample added, the family is left out.
       if (table.nBusiestTid == 0) return;
       // A row made up for its labels, so that name and tid read just as in the per-thread series.
       // The name keeps its default when the table has no row of that id. The PerThread choice
       // does not matter here.
       ThreadRow busiest;
       busiest.nTid = table.nBusiestTid;
       for (const ThreadRow& row : table.vecRows)
         if (row.nTid == table.nBusiestTid) busiest.strName = row.strName;
       families.Add(1, ThreadLabels(busiest));
     }},
    {"syswatch_throttled_thread_cpu_seconds_total", MetricType::Counter,
     "CPU time of the host's throttled thread.",
     [](const Snapshot& s) { return s.counters.dThrottledCpuSeconds; }, nullptr},
    {"syswatch_passes_total", MetricType::Counter, "Passes the module ended.",
     [](const Snapshot& s) { return static_cast<double>(s.counters.nPasses); }, nullptr},
    {"syswatch_watcher_cpu_seconds_total", MetricType::Counter,
     "CPU time of the module's SysWatch thread.",
     [](const Snapshot& s) { return s.counters.dWatcherCpuSeconds; }, nullptr},
};

}  // namespace

const char* Version() { return SYSWATCH_VERSION; }

// With two shown threads of average load 2500 and 100, syswatch_thread_load_ratio gets two
// samples, 0.25 and 0.01. Before the first answer that family is opened as well but stays empty,
// and Take drops it.
std::vector<MetricFamily> MakeFamilies(const Snapshot& snapshot, PerThread ePerThread,
                                       std::int64_t nTimestampMs) {
  CFamilies families(nTimestampMs);
  for (const Series& series : kSeries) {
    families.Family(series.pszName, series.eType, series.pszHelp);
    if (series.Value)
      families.Add(series.Value(snapshot));
    else
      series.Add(families, snapshot, ePerThread);
  }
  return families.Take();
}

namespace {

// The length of the well-formed UTF-8 sequence at p (at most n bytes
// there), 0 when there is none.
size_t SequenceLength(const unsigned char* p, size_t n) {
  // Reads the first byte unasked, so n must be at least 1.
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  size_t nLen;
  // nMin is the smallest code point that needs this length. It catches overlong forms: C0 80
  // decodes to 0, below 0x80, and is refused.
  unsigned int nMin, nCode;
  if ((c & 0xE0) == 0xC0) {
    nLen = 2, nMin = 0x80, nCode = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    nLen = 3, nMin = 0x800, nCode = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    nLen = 4, nMin = 0x10000, nCode = c & 0x07;
  } else {
    return 0;
  }
  // A name cut off in the middle of a character ends here, before a byte past its end is read.
  if (n < nLen) return 0;
  for (size_t i = 1; i < nLen; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    // Each following byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82, then 0x20AC, which
    // is at least 0x800 and so stands.
    nCode = (nCode << 6) | (p[i] & 0x3F);
  }
  // Overlong forms, UTF-16 surrogates and code points beyond Unicode are not UTF-8.
  if (nCode < nMin || (nCode >= 0xD800 && nCode <= 0xDFFF) || nCode > 0x10FFFF) return 0;
  return nLen;
}

}  // namespace

// Copies well-formed sequences whole and puts U+FFFD (EF BF BD in UTF-8) for a byte that starts
// none. It then moves on by that one byte only, so a good character right after a bad byte is
// kept: 61 FF 62 becomes "a", U+FFFD, "b". A cut-off E2 82 at the end gives two replacements.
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
