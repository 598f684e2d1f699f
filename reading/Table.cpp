#include "reading/Table.h"

#include <fcntl.h>
#include <unistd.h>

#include <list>

namespace swread {

bool TableAnswer::Watches(long nTid) const {
  if (nTid == 0) return false;
  for (const ThreadRow& row : vecRows)
    if (row.nTid == nTid) return true;
  return false;
}

void ReadTable(CSysIntf& face, TableAnswer& answer) {
  face.GetHighCpuUsageThread(answer.nBusiestTid, answer.nBusiestAvg);
  if (answer.nBusiestTid == 0) {
    answer.eStatus = TableAnswer::Status::Empty;
    return;
  }
  std::list<CSysThreadsCpuUsage> lRecords;
  // A second lock: a table emptied in between is sampled for 2 s here (rare, and harmless).
  face.GetThreadsCpuUsage(lRecords);
  answer.vecRows.reserve(lRecords.size());
  for (const CSysThreadsCpuUsage& record : lRecords)
    answer.vecRows.push_back(
        {record.m_nTid, std::string(), record.m_nStatCnt, record.m_nHitCnt, record.m_nAvgLoad});
  answer.eStatus = TableAnswer::Status::Table;
}

TableAnswer Ask(const Query& query) {
  TableAnswer answer;
  if (!query(answer)) answer = TableAnswer();
  return answer;
}

std::string ThreadName(long nTid) {
  const std::string strPath = "/proc/self/task/" + std::to_string(nTid) + "/comm";
  const int nFd = open(strPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (nFd < 0) return std::string();
  char szBuf[64];  // a comm is at most 15 bytes and a newline
  const ssize_t nRead = read(nFd, szBuf, sizeof szBuf);
  close(nFd);
  if (nRead <= 0) return std::string();
  std::string strName(szBuf, static_cast<size_t>(nRead));
  const size_t nEnd = strName.find('\n');
  if (nEnd != std::string::npos) strName.resize(nEnd);
  return strName;
}

}  // namespace swread
