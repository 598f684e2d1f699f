// The host's message transmitter: carries typed messages between the host
// and its modules.
#pragma once

#include <string>

#include "module/ProtocolHandler.h"

class IMsgTransmit {
 public:
  virtual ~IMsgTransmit() {}

  // From a successful registration on, every message of strType is delivered
  // to pHandler->handler() on a host thread.
  virtual bool RegisterProtocolHandler(const std::string& strType, IProtocolHandler* pHandler) = 0;
  // When this returns, no delivery to pHandler is running and none follows,
  // but the one that the calling thread may itself be inside of: a module
  // may stop from inside a delivery to its handler (from the listener that
  // receives its report), and that delivery cannot be waited for.
  virtual bool UnRegisterProtocolHandler(const std::string& strType,
                                         IProtocolHandler* pHandler) = 0;
  // Delivers one message to the handlers registered for strType, on the
  // calling thread. False when no handler took it.
  virtual bool DeliverMsg(const std::string& strType, const std::string& strBody) = 0;
  // Sends a message out of a module to whoever in the host listens.
  virtual bool TransmitMsg(const std::string& strType, const std::string& strBody,
                           const std::string& strDest, int nPriority, int nFlags) = 0;
};

// The host's transmitter; null when the host runs none.
IMsgTransmit* GetMsgTransmitInstance();
