// The read that the host library's file read must equal: open by the full
// path, read until a read returns 0, cut at the limit, split.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "host/QelUtil.h"
#include "hostsvc/Env.h"

namespace testhost {

inline bool PlainRead(const std::string& strPath, std::vector<std::string>& lLines,
                      unsigned int nLimit) {
  const int nFd = open(strPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (nFd < 0) return false;
  std::string strData;
  char szBuf[1000];
  ssize_t n;
  while ((n = read(nFd, szBuf, sizeof(szBuf))) > 0) strData.append(szBuf, static_cast<size_t>(n));
  close(nFd);
  if (n < 0) return false;
  if (strData.size() > nLimit) strData.resize(nLimit);
  hostsvc::SplitLines(strData.data(), strData.size(), lLines);
  return true;
}

// The host's read of strPath against the plain one. A kernel file may change
// between two reads: the comparison stands once two plain reads around the
// host's agree.
inline void ExpectSameAsPlainRead(const std::string& strPath, unsigned int nLimit) {
  SCOPED_TRACE(strPath + ", limit " + std::to_string(nLimit));
  for (int nTry = 0; nTry < 1000; ++nTry) {
    std::vector<std::string> lBefore, lRead, lAfter;
    const bool bBefore = PlainRead(strPath, lBefore, nLimit);
    const bool bRead = qel::CFileUtil::ReadFileLineToList(strPath, lRead, nLimit);
    const bool bAfter = PlainRead(strPath, lAfter, nLimit);
    if (bBefore != bAfter || lBefore != lAfter) continue;
    EXPECT_EQ(bRead, bBefore);
    EXPECT_EQ(lRead, lBefore);
    return;
  }
  ADD_FAILURE() << "the file changed on every read";
}

}  // namespace testhost
