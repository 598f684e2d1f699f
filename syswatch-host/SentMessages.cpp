/*
 * Gathers transmitted messages under a mutex, as sender and taker may be different threads. The
 * listener captures this, so the destructor must remove it.
 */
#include "syswatch-host/SentMessages.h"

namespace host {

CSentMessages::CSentMessages() {
  hostsvc::DefaultMsgTransmit().SetListener([this](const hostsvc::SentMsg& msg) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lSent.push_back(msg);
    return true;
  });
}

CSentMessages::~CSentMessages() { hostsvc::DefaultMsgTransmit().SetListener(nullptr); }

std::vector<hostsvc::SentMsg> CSentMessages::Take() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return std::move(m_lSent);
}

}  // namespace host
