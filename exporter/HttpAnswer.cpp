/*
 * Decides the answer to a parsed request: login first, then path, then method, and only then the
 * path's handler, whose body may be compressed. Handlers are registered with CHttpPaths::Add under
 * their path without a query. The two header checks, AcceptsGzip and AcceptQuality, both rest on
 * WeightedItems, which splits a header into names with their weights.
 */
#include "exporter/HttpAnswer.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace swexport {

namespace {

std::string Lower(std::string strText) {
  // The cast matters: tolower is undefined for the negative values a plain char can have.
  for (char& c : strText) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return strText;
}

std::string Trimmed(const std::string& strText) {
  const size_t nFirst = strText.find_first_not_of(" \t");
  // Without this return, substr would be called with npos for a blank text and throw.
  if (nFirst == std::string::npos) return std::string();
  return strText.substr(nFirst, strText.find_last_not_of(" \t") + 1 - nFirst);
}

// The items of a comma-separated header value, each as its first part (a
// coding or a media range, in lower case) and its q (1 when it has none).
std::vector<std::pair<std::string, double>> WeightedItems(const std::string& strValue) {
  // "gzip;q=0.5, *;q=0" becomes ("gzip", 0.5) and ("*", 0). Empty items are skipped, so an empty
  // header gives an empty list. Parameters other than q are ignored.
  std::vector<std::pair<std::string, double>> lItems;
  size_t nAt = 0;
  while (nAt <= strValue.size()) {
    const size_t nComma = std::min(strValue.find(',', nAt), strValue.size());
    const std::string strItem = strValue.substr(nAt, nComma - nAt);
    nAt = nComma + 1;
    const size_t nSemicolon = strItem.find(';');
    const std::string strName = Lower(Trimmed(strItem.substr(0, nSemicolon)));
    if (strName.empty()) continue;
    double dQ = 1;
    for (size_t nParam = nSemicolon; nParam != std::string::npos;) {
      const size_t nNext = strItem.find(';', nParam + 1);
      const std::string strParam = Lower(Trimmed(strItem.substr(nParam + 1, nNext - nParam - 1)));
      if (strParam.rfind("q=", 0) == 0) {
        char* pEnd = nullptr;
        dQ = std::strtod(strParam.c_str() + 2, &pEnd);
        // Written as a negated range so that "q=nan", which strtod reads, fails it too.
        if (*pEnd != '\0' || !(dQ >= 0 && dQ <= 1)) dQ = 0;  // what cannot be read is refused
      }
      nParam = nNext;
    }
    lItems.emplace_back(strName, dQ);
  }
  return lItems;
}

// strBody compressed as gzip (level 1: a scrape's text is repetitive, and
// faster counts more than smaller); false when zlib fails.
bool Gzip(const std::string& strBody, std::string& strOut) {
  z_stream z{};
  // Adding 16 to the window bits of 15 makes zlib write a gzip header and trailer, as
  // Content-Encoding "gzip" calls for, in place of its own format.
  if (deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  // The bound is the most the output can take, so a single deflate call with Z_FINISH can end the
  // stream.
  strOut.resize(deflateBound(&z, strBody.size()));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(strBody.data()));
  z.avail_in = static_cast<uInt>(strBody.size());
  z.next_out = reinterpret_cast<Bytef*>(&strOut[0]);
  z.avail_out = static_cast<uInt>(strOut.size());
  const bool bDone = deflate(&z, Z_FINISH) == Z_STREAM_END;
  strOut.resize(z.total_out);
  deflateEnd(&z);
  return bDone;
}

}  // namespace

void CHttpPaths::Add(const std::string& strPath, PathHandler handler, bool bSlow) {
  // Adding a path a second time replaces its handler.
  m_mapPaths[strPath] = {std::move(handler), bSlow};
}

bool CHttpPaths::HasSlow() const {
  for (const auto& [strPath, path] : m_mapPaths)
    if (path.bSlow) return true;
  return false;
}

bool CHttpPaths::IsSlow(const HttpRequest& request) const {
  const auto it = m_mapPaths.find(request.strTarget.substr(0, request.strTarget.find('?')));
  return it != m_mapPaths.end() && it->second.bSlow;
}

HttpAnswer CHttpPaths::Answer(const HttpRequest& request, bool bAuthorized) const {
  const bool bHead = request.strMethod == "HEAD";
  HttpAnswer answer;
  const auto it = m_mapPaths.find(request.strTarget.substr(0, request.strTarget.find('?')));
  // Login is checked before the path, so a client without it gets 401 whether or not the path
  // exists. An unknown path gives 404 whatever the method.
  if (!bAuthorized) {
    answer = PlainAnswer(401, "Unauthorized");
    answer.lHeaders.emplace_back("WWW-Authenticate", "Basic realm=\"SysWatch\"");
  } else if (it == m_mapPaths.end()) {
    answer = PlainAnswer(404, "Not Found");
  } else if (!bHead && request.strMethod != "GET") {
    answer = PlainAnswer(405, "Method Not Allowed");
    answer.lHeaders.emplace_back("Allow", "GET, HEAD");
  } else {
    it->second.handler(request, answer);
    // Added after the handler, which may replace the whole answer, headers included. It is sent
    // with uncompressed bodies too, since a cache must know that the encoding depends on the
    // request.
    answer.lHeaders.emplace_back("Vary", "Accept-Encoding");
    std::string strGzipped;
    if (answer.nStatus == 200 && !answer.bCompressed && AcceptsGzip(request.strAcceptEncoding) &&
        Gzip(answer.strBody, strGzipped)) {
      answer.strBody.swap(strGzipped);
      answer.lHeaders.emplace_back("Content-Encoding", "gzip");
    }
  }
  // Set last, because the assignments from PlainAnswer above put it back to true.
  answer.bSendBody = !bHead;
  return answer;
}

HttpAnswer PlainAnswer(unsigned int nStatus, const std::string& strText) {
  HttpAnswer answer;
  answer.nStatus = nStatus;
  answer.lHeaders.emplace_back("Content-Type", "text/plain; charset=utf-8");
  answer.strBody = strText + "\n";
  return answer;
}

bool AcceptsGzip(const std::string& strAcceptEncoding) {
  // -1 means gzip was not named, and only then does "*" decide: "gzip;q=0, *" refuses gzip, "br,
  // *;q=0.5" accepts it.
  double dGzip = -1, dAny = 0;
  for (const auto& [strCoding, dQ] : WeightedItems(strAcceptEncoding)) {
    if (strCoding == "gzip" || strCoding == "x-gzip") dGzip = std::max(dGzip, dQ);
    if (strCoding == "*") dAny = std::max(dAny, dQ);
  }
  return (dGzip < 0 ? dAny : dGzip) > 0;
}

double AcceptQuality(const std::string& strAccept, const std::string& strType) {
  const std::string strWanted = Lower(strType);
  const std::string strGroup = strWanted.substr(0, strWanted.find('/')) + "/*";
  int nBest = 0;  // how specific the best range so far: 3 exact, 2 "text/*", 1 "*/*"
  double dQ = 0;
  for (const auto& [strRange, dRangeQ] : WeightedItems(strAccept)) {
    const int nSpecific = strRange == strWanted  ? 3
                          : strRange == strGroup ? 2
                          : strRange == "*/*"    ? 1
                                                 : 0;
    if (nSpecific == 0 || nSpecific < nBest) continue;
    dQ = nSpecific > nBest ? dRangeQ : std::max(dQ, dRangeQ);
    nBest = nSpecific;
  }
  return dQ;
}

}  // namespace swexport
