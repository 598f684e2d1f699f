/*
 * Builds a pprof message from one thread's counted stacks and compresses it with gzip. Texts,
 * functions and locations are each stored once and referred to by number: a map hands out the
 * number at first sight, and the entry joins the message in the same step. Samples then need only
 * location ids, two values and the thread's labels.
 */
#include "hotthreads/Pprof.h"

#include <zlib.h>

#include <chrono>
#include <map>
#include <tuple>

#include "profile.pb.h"

namespace hotthreads {

namespace {

namespace pprof = perftools::profiles;

// The string table: each text once, "" at index 0.
class CStrings {
 public:
  // Must come before any other text, since pprof reads index 0 as no text.
  explicit CStrings(pprof::Profile& profile) : m_profile(profile) { Index(""); }
  int64_t Index(const std::string& str) {
    // The map's size before the insertion is the text's place in the table: the third new text
    // gets 2. A text already known keeps its index and adds nothing.
    const auto inserted = m_index.emplace(str, static_cast<int64_t>(m_index.size()));
    if (inserted.second) m_profile.add_string_table(str);
    return inserted.first->second;
  }

 private:
  pprof::Profile& m_profile;
  std::map<std::string, int64_t> m_index;
};

bool Gzip(const std::string& strData, std::string& strGzipped) {
  z_stream stream{};
  // 16 + the window's bits: a gzip header and trailer.
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8,
                   Z_DEFAULT_STRATEGY) != Z_OK)
    return false;
  // Room for the whole output, so that the single deflate call below can finish the stream.
  strGzipped.resize(deflateBound(&stream, static_cast<uLong>(strData.size())) + 32);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(strData.data()));
  stream.avail_in = static_cast<uInt>(strData.size());
  stream.next_out = reinterpret_cast<Bytef*>(&strGzipped[0]);
  stream.avail_out = static_cast<uInt>(strGzipped.size());
  const int nResult = deflate(&stream, Z_FINISH);
  strGzipped.resize(stream.total_out);
  deflateEnd(&stream);
  // On any other result strGzipped may hold part of a stream, so the caller must go by the return
  // value.
  return nResult == Z_STREAM_END;
}

}  // namespace

bool PprofProfile(const CThreadProfile& profile, const CSamplerOptions& options,
                  uint64_t nDurationNs, std::string& strGzipped) {
  pprof::Profile out;
  CStrings strings(out);
  // Divides by nRate, which must not be 0; CheckOptions refuses such a rate. A rate of 100 gives
  // 10000000 ns.
  const int64_t nPeriodNs = 1000000000 / static_cast<int64_t>(options.nRate);
  // The order of the sample types binds the values of each sample below: count first, then
  // nanoseconds.
  pprof::ValueType* pSamples = out.add_sample_type();
  pSamples->set_type(strings.Index("samples"));
  pSamples->set_unit(strings.Index("count"));
  pprof::ValueType* pCpu = out.add_sample_type();
  pCpu->set_type(strings.Index("cpu"));
  pCpu->set_unit(strings.Index("nanoseconds"));
  out.mutable_period_type()->set_type(strings.Index("cpu"));
  out.mutable_period_type()->set_unit(strings.Index("nanoseconds"));
  out.set_period(nPeriodNs);
  out.set_duration_nanos(static_cast<int64_t>(nDurationNs));
  // The start is worked out as now less the duration, so a delay between sampling and this call
  // moves it later by as much.
  out.set_time_nanos(std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count() -
                     static_cast<int64_t>(nDurationNs));
  // A function per name and file, a location per function and line: the
  // sampler keeps frames by what they name, not by address.
  std::map<std::pair<std::string, std::string>, uint64_t> functions;
  std::map<std::tuple<std::string, std::string, unsigned>, uint64_t> locations;
  const int64_t nThreadKey = strings.Index("thread");
  const int64_t nThreadName = strings.Index(profile.strName);
  const int64_t nTidKey = strings.Index("tid");
  // The truncated and broken marks are not carried into the samples.
  for (const CStack& stack : profile.lStacks) {
    pprof::Sample* pSample = out.add_sample();
    for (auto it = stack.lFrames.rbegin(); it != stack.lFrames.rend(); ++it) {
      // Ids start at 1 because pprof keeps 0 for none.
      const auto function =
          functions.emplace(std::make_pair(it->strFunction, it->strFile), functions.size() + 1);
      if (function.second) {
        pprof::Function* pFunction = out.add_function();
        pFunction->set_id(function.first->second);
        pFunction->set_name(strings.Index(it->strFunction));
        pFunction->set_system_name(pFunction->name());
        pFunction->set_filename(strings.Index(it->strFile));
      }
      const auto location = locations.emplace(
          std::make_tuple(it->strFunction, it->strFile, it->nLine), locations.size() + 1);
      if (location.second) {
        pprof::Location* pLocation = out.add_location();
        pLocation->set_id(location.first->second);
        pprof::Line* pLine = pLocation->add_line();
        pLine->set_function_id(function.first->second);
        pLine->set_line(it->nLine);
      }
      pSample->add_location_id(location.first->second);
    }
    pSample->add_value(static_cast<int64_t>(stack.nCount));
    // CPU time is estimated from the count: 7 samples at 10000000 ns make 70000000 ns.
    pSample->add_value(static_cast<int64_t>(stack.nCount) * nPeriodNs);
    pprof::Label* pThread = pSample->add_label();
    pThread->set_key(nThreadKey);
    pThread->set_str(nThreadName);
    pprof::Label* pTid = pSample->add_label();
    pTid->set_key(nTidKey);
    pTid->set_num(profile.nTid);
  }
  std::string strData;
  return out.SerializeToString(&strData) && Gzip(strData, strGzipped);
}

}  // namespace hotthreads
