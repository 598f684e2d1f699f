// The exporter's feed among a run's outputs: each row of the trace and the
// table the exporter serves come from the same answer of the module, the
// one last handed to the outputs.
#include <gtest/gtest.h>

#include "syswatch-host/common/Output.h"
#include "syswatch-host/metrics/ExporterFeed.h"

namespace {

using swhost::TableAnswer;

// The feed, with what it serves open to the test.
class CFeed : public swhost::CExporterFeed {
 public:
  CFeed() : CExporterFeed(Time::Virtual) {}
  bool Open(const swhost::Options&) override { return true; }
  swexport::Snapshot Served() { return State().Take(At(0)); }

 private:
  double ThrottledCpuSeconds(const swhost::TraceRow&) override { return 0; }
};

// Keeps the last row, as the trace writes it.
class CLastRow : public swhost::IRunOutput {
 public:
  bool Row(const swhost::TraceRow& row, std::string&) override {
    m_row = row;
    return true;
  }
  swhost::TraceRow m_row{};
};

TableAnswer Answer(TableAnswer::Status eStatus, long nBusiestTid, size_t nRows) {
  TableAnswer answer;
  answer.eStatus = eStatus;
  answer.nBusiestTid = nBusiestTid;
  answer.nBusiestAvg = static_cast<unsigned int>(nBusiestTid * 10);
  for (size_t i = 0; i < nRows; ++i)
    answer.vecRows.push_back({static_cast<long>(100 + i), "T", 1, 0, 0});
  return answer;
}

TEST(ExporterFeed, RowAndServedTableFromTheSameAnswer) {
  CFeed feed;
  CLastRow trace;
  swhost::COutputs outputs;
  outputs.Add(trace);
  outputs.Add(feed);
  swhost::MeterReading meter;
  outputs.Row(meter, 1);  // before the first answer
  EXPECT_FALSE(trace.m_row.nEntries);
  EXPECT_FALSE(feed.Served().table);
  EXPECT_FALSE(feed.Served().bModuleRunning);

  const TableAnswer kAnswers[] = {
      Answer(TableAnswer::Status::Table, 101, 3),
      Answer(TableAnswer::Status::Empty, 0, 0),
      Answer(TableAnswer::Status::Table, 104, 5),
  };
  uint64_t nAtUs = 0;
  for (const TableAnswer& answer : kAnswers) {
    outputs.Table(nAtUs += 1000000, answer);
    for (int nSecond = 0; nSecond < 2; ++nSecond) {
      meter.dElapsed += 1;
      outputs.Row(meter, 1);
      const swexport::Snapshot served = feed.Served();
      ASSERT_TRUE(served.table);
      ASSERT_TRUE(trace.m_row.nEntries);
      EXPECT_EQ(*trace.m_row.nEntries, served.table->vecRows.size());
      EXPECT_EQ(trace.m_row.nBusiestTid, served.table->nBusiestTid);
      EXPECT_EQ(trace.m_row.nBusiestAvg, served.table->nBusiestAvg);
      EXPECT_EQ(trace.m_row.nBusiestTid, answer.nBusiestTid);
      EXPECT_TRUE(served.bModuleRunning);
    }
  }
  // The module gone: the row has no table, the exporter serves the last one.
  outputs.Table(nAtUs += 1000000, TableAnswer());
  outputs.Row(meter, 1);
  EXPECT_FALSE(feed.Served().bModuleRunning);
  EXPECT_EQ(feed.Served().table->nBusiestTid, 104);
  EXPECT_FALSE(trace.m_row.nEntries);
}

}  // namespace
