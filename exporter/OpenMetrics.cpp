/*
 * Writes metric families as OpenMetrics text, either at once from memory (OpenMetricsText) or
 * gathered over many moments (COpenMetricsWriter). Add appends each sample to a temporary file
 * kept for its family; Finish then writes, family by family, the head and that file's contents,
 * and "# EOF" last. So samples that arrive moment by moment come out as one block per family.
 * Finish belongs after the last Add, and once, as it empties the files it copies. Both ways share
 * the helpers for names, heads, values and escaping.
 */
#include "exporter/OpenMetrics.h"
#include "hostsvc/ErrnoText.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

namespace swexport {

namespace {

using prometheus::MetricType;

// "unknown" is a type of OpenMetrics itself, so a family of another type still gets a valid TYPE
// line.
const char* TypeName(MetricType eType) {
  switch (eType) {
    case MetricType::Counter: return "counter";
    case MetricType::Gauge: return "gauge";
    default: return "unknown";
  }
}

// The shortest text that reads back as the same double.
std::string Number(double dValue) {
  // The format spells these NaN, +Inf and -Inf; std::to_chars would write nan and inf.
  if (std::isnan(dValue)) return "NaN";
  if (std::isinf(dValue)) return dValue > 0 ? "+Inf" : "-Inf";
  // Large enough for any double, so the result's error code need not be read: the longest shortest
  // form, such as -2.2250738585072014e-308, has 24 characters.
  char buf[32];
  const auto result = std::to_chars(buf, buf + sizeof buf, dValue);
  return std::string(buf, result.ptr);
}

// Serves label values and HELP texts alike. An unescaped quote would end a label value early, and
// a raw newline would end the line; C:\tmp comes out as C:\\tmp.
void AppendEscaped(std::string& out, const std::string& strText) {
  for (char c : strText) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
}

// The sizes are compared first: for a text shorter than strEnd the subtraction would wrap round,
// and compare would throw.
bool EndsWith(const std::string& strText, const std::string& strEnd) {
  return strText.size() >= strEnd.size() &&
         strText.compare(strText.size() - strEnd.size(), strEnd.size(), strEnd) == 0;
}

// Reads errno, so it must be called straight after the call that failed, before another can change
// it.
std::string Why(const char* pszWhat) {
  return std::string(pszWhat) + ": " + hostsvc::ErrnoText(errno);
}

// A family's name as OpenMetrics names it: a counter without "_total".
std::string FamilyName(const prometheus::MetricFamily& family) {
  std::string strName = family.name;
  // Six is the length of "_total": the counter passes_total becomes the family passes. A gauge
  // whose name ends so keeps it.
  if (family.type == MetricType::Counter && EndsWith(strName, "_total"))
    strName.resize(strName.size() - 6);
  return strName;
}

// A family's TYPE and HELP lines.
std::string FamilyHead(const std::string& strName, MetricType eType, const std::string& strHelp) {
  std::string strHead = "# TYPE " + strName + ' ' + TypeName(eType) + '\n';
  strHead += "# HELP " + strName + ' ';
  AppendEscaped(strHead, strHelp);
  strHead += '\n';
  return strHead;
}

// A sample line without its timestamp (and without '\n').
std::string SampleLine(const std::string& strName, const prometheus::ClientMetric& metric,
                       double dValue) {
  std::string line = strName;
  // Labels a=x and b=y with the value 1.5 give name{a="x",b="y"} 1.5; without labels the braces
  // are left out.
  if (!metric.label.empty()) {
    line += '{';
    for (size_t i = 0; i < metric.label.size(); ++i) {
      if (i != 0) line += ',';
      line += metric.label[i].name;
      line += "=\"";
      AppendEscaped(line, metric.label[i].value);
      line += '"';
    }
    line += '}';
  }
  line += ' ';
  line += Number(dValue);
  return line;
}

// What a family's samples are named, and each one's value.
std::string SampleName(const prometheus::MetricFamily& family) {
  // The suffix is put back on the stripped name, so that a counter's samples end in "_total"
  // exactly once, whether its family was given as passes or as passes_total.
  const std::string strName = FamilyName(family);
  return family.type == MetricType::Counter ? strName + "_total" : strName;
}

double SampleValue(const prometheus::MetricFamily& family, const prometheus::ClientMetric& metric) {
  return family.type == MetricType::Counter ? metric.counter.value : metric.gauge.value;
}

}  // namespace

std::string OpenMetricsSample(const std::string& strName, const prometheus::ClientMetric& metric,
                              double dValue) {
  std::string line = SampleLine(strName, metric, dValue);
  line += ' ';
  // Milliseconds as seconds with three decimals, exactly.
  const std::int64_t nMs = metric.timestamp_ms;
  line += std::to_string(nMs / 1000);
  char frac[8];
  // The zeros matter: 1234005 ms splits into 1234 and 5, which must read 1234.005 and not 1234.5.
  std::snprintf(frac, sizeof frac, ".%03d", static_cast<int>(std::llabs(nMs % 1000)));
  line += frac;
  return line;
}

// The files have no names, so closing them also gives back their disk space, whether or not Finish
// ran.
COpenMetricsWriter::~COpenMetricsWriter() {
  for (Family& family : m_families) std::fclose(family.pSamples);
}

std::FILE* COpenMetricsWriter::Temporary() const {
  if (m_nFolderFd < 0) return std::tmpfile();
  // EOPNOTSUPP (the file system) and EISDIR (a kernel that does not know the flag) lead to the
  // named files below; EEXIST comes from that loop's own O_EXCL, when a name is taken. Any other
  // error goes straight to tmpfile.
  int nFd = openat(m_nFolderFd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // A file system without unnamed files: a named one, removed at once.
  for (int nTry = 0;
       nFd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EEXIST) && nTry < 100;
       ++nTry) {
    // For example .openmetrics.4242.3.0: the process, the families so far and the try. Two writers
    // of one process can arrive at the same name, and then the next try number parts them.
    const std::string strName = ".openmetrics." + std::to_string(getpid()) + "." +
                                std::to_string(m_families.size()) + "." + std::to_string(nTry);
    nFd = openat(m_nFolderFd, strName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (nFd >= 0) unlinkat(m_nFolderFd, strName.c_str(), 0);
  }
  if (nFd < 0) return std::tmpfile();
  // fdopen takes the descriptor over only when it succeeds, so a failure has to close it here.
  std::FILE* pFile = fdopen(nFd, "w+");
  if (pFile == nullptr) close(nFd);
  return pFile;
}

// Looks a family up by its OpenMetrics name and makes it, with its file, at first sight; the help
// and type seen first are the ones kept. The pointer holds only until the next call, as a new
// family may move the vector's elements. Null, with strReason, when no file can be made.
COpenMetricsWriter::Family* COpenMetricsWriter::Find(const prometheus::MetricFamily& family,
                                                     std::string& strReason) {
  const std::string strName = FamilyName(family);
  for (Family& known : m_families)
    if (known.strName == strName) return &known;
  std::FILE* pSamples = Temporary();
  if (pSamples == nullptr) {
    strReason = Why("cannot make a temporary file");
    return nullptr;
  }
  m_families.push_back({strName, family.help, family.type, pSamples});
  return &m_families.back();
}

// Nothing is undone on failure: the samples written before it stay in their files, so after false
// the writer may hold part of a moment.
bool COpenMetricsWriter::Add(const std::vector<prometheus::MetricFamily>& lFamilies,
                             std::string& strReason) {
  for (const prometheus::MetricFamily& family : lFamilies) {
    Family* pFamily = Find(family, strReason);
    if (pFamily == nullptr) return false;
    const std::string strSample = SampleName(family);
    for (const prometheus::ClientMetric& metric : family.metric) {
      const std::string line =
          OpenMetricsSample(strSample, metric, SampleValue(family, metric)) + '\n';
      // stdio buffers the lines, so a full disk may show only some samples later, or in the fflush
      // of Finish.
      if (std::fwrite(line.data(), 1, line.size(), pFamily->pSamples) != line.size()) {
        strReason = Why("cannot write a temporary file");
        return false;
      }
    }
  }
  return true;
}

bool COpenMetricsWriter::Finish(const Sink& write, std::string& strReason) {
  // A fixed 64 KiB, so that copying a family takes the same memory however many samples it has.
  char buf[1 << 16];
  for (Family& family : m_families) {
    const std::string strHead = FamilyHead(family.strName, family.eType, family.strHelp);
    if (!write(strHead.data(), strHead.size(), strReason)) return false;
    // Flushed by hand because rewind, which would flush too, reports no failure and clears the
    // stream's error mark.
    if (std::fflush(family.pSamples) != 0) {
      strReason = Why("cannot write a temporary file");
      return false;
    }
    std::rewind(family.pSamples);
    size_t nRead;
    while ((nRead = std::fread(buf, 1, sizeof buf, family.pSamples)) != 0)
      if (!write(buf, nRead, strReason)) return false;
    // fread gives 0 at the end and on an error alike; without this test a family cut short would
    // pass as whole.
    if (std::ferror(family.pSamples)) {
      strReason = Why("cannot read a temporary file");
      return false;
    }
    // Copied: its room on the disk is the file's now.
    if (ftruncate(fileno(family.pSamples), 0) != 0) {
      strReason = Why("cannot empty a temporary file");
      return false;
    }
  }
  return write("# EOF\n", 6, strReason);
}

bool COpenMetricsWriter::Finish(std::FILE* out, std::string& strReason) {
  return Finish(
      [out](const char* pData, std::size_t nSize, std::string& strWhy) {
        // Flushed at each piece, so that a full disk fails here with its errno and not later, when
        // the caller closes the file.
        if (std::fwrite(pData, 1, nSize, out) == nSize && std::fflush(out) == 0) return true;
        strWhy = Why("cannot write");
        return false;
      },
      strReason);
}

// Writes a head for each entry of lFamilies without merging, unlike the writer, so a family should
// appear in the list once.
std::string OpenMetricsText(const std::vector<prometheus::MetricFamily>& lFamilies) {
  std::string strText;
  for (const prometheus::MetricFamily& family : lFamilies) {
    strText += FamilyHead(FamilyName(family), family.type, family.help);
    const std::string strSample = SampleName(family);
    for (const prometheus::ClientMetric& metric : family.metric)
      strText += SampleLine(strSample, metric, SampleValue(family, metric)) + '\n';
  }
  return strText + "# EOF\n";
}

}  // namespace swexport
