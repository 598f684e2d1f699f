// Where a run's record goes: the one interface that `run` and `simulate`
// feed with each row (one a second), each change of the sleep ratio, each
// line the module logs, the module's answers, and the end. The trace, the plot and the summaries
// are its outputs; a new output is one more IRunOutput, added to the
// command's COutputs.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "hostsvc/Mutex.h"
#include "syswatch-host/common/Readings.h"
#include "syswatch-host/common/Row.h"

namespace swhost {

// What the end hands every output.
struct RunEnd {
  uint64_t nElapsedUs = 0;         // how long the run lasted (simulate: virtual time)
  MeterReading meter;              // the last reading: passes, the watcher's cost
  uint64_t nThrottledGotUs = 0;    // simulate: the throttled thread's CPU time
  uint64_t nThrottledAskedUs = 0;  // simulate: what it asked for
  bool bComplete = true;           // every row was written (COutputs says)
};

// One output. Called by COutputs under its lock, which comes last (in
// `simulate` rows and notices come while the module holds its own lock): an
// output calls neither into the module nor the host's logger, and waits for
// no other thread. Times are microseconds since the module started.
class IRunOutput {
 public:
  virtual ~IRunOutput() = default;
  // False, with the reason naming the output ("trace 'PATH': why"), when the
  // row cannot be written; no output gets a row after that.
  virtual bool Row(const TraceRow& row, std::string& strReason);
  virtual void RatioChange(uint64_t nAtUs, unsigned int nFrom, unsigned int nTo);
  // strText: the text the module logged.
  virtual void Notice(uint64_t nAtUs, const std::string& strText);
  // Each new answer of the module through the monitor, before the rows
  // made from it.
  virtual void Table(uint64_t nAtUs, const TableAnswer& answer);
  // False, having said why (unless rows were lost: then the feeder says),
  // when this output cannot be finished.
  virtual bool End(const RunEnd& end);
};

// The outputs of one run. Rows and events go to each in the order they were
// added; the end goes in the reverse order, as objects are destroyed, so
// that the first added (the trace) is finished last, once the others (the
// summary, the plot) are. Thread-safe.
class COutputs {
 public:
  // fnBefore, when given, is called just before output's End (to say what a
  // stop signal would interrupt).
  void Add(IRunOutput& output, std::function<void()> fnBefore = {});

  void Row(const TraceRow& row);
  // The row of a second (MakeTraceRow), its table columns from the answer
  // last handed to Table: the outputs see rows and answers alike.
  void Row(const MeterReading& meter, unsigned int nRatio);
  void RatioChange(uint64_t nAtUs, unsigned int nFrom, unsigned int nTo);
  void Notice(uint64_t nAtUs, const std::string& strText);
  void Table(uint64_t nAtUs, const TableAnswer& answer);
  // Ends each output, the last added first, until one cannot be finished;
  // false then.
  // end.bComplete is set from whether every row was written.
  bool End(RunEnd end);

  // The first row's failure ("trace 'PATH': why"); empty while all were written.
  std::string WriteError();

 private:
  struct Entry {
    IRunOutput* pOutput;
    std::function<void()> fnBefore;
  };

  void RowLocked(const TraceRow& row) SYSWATCH_REQUIRES(m_mutex);

  hostsvc::CMutex m_mutex;
  std::vector<Entry> m_vecOutputs SYSWATCH_GUARDED_BY(m_mutex);
  std::optional<TableAnswer> m_answer SYSWATCH_GUARDED_BY(m_mutex);  // the last handed
  std::string m_strWriteError SYSWATCH_GUARDED_BY(m_mutex);
};

}  // namespace swhost
