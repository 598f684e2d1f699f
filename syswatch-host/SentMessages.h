// What the module transmits through the host's transmitter, collected from
// whichever thread sends it.
#pragma once

#include <mutex>
#include <vector>

#include "hostsvc/MsgTransmit.h"

namespace host {

class CSentMessages {
 public:
  CSentMessages();   // listens to the host's transmitter
  ~CSentMessages();  // stops listening

  // The messages sent since the last call, in order.
  std::vector<hostsvc::SentMsg> Take();

 private:
  CSentMessages(const CSentMessages&) = delete;
  CSentMessages& operator=(const CSentMessages&) = delete;

  std::mutex m_mutex;
  std::vector<hostsvc::SentMsg> m_lSent;  // guarded by m_mutex
};

}  // namespace host
