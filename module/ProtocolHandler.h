// A message handler, as the host's transmitter calls it.
#pragma once

#include <string>

class IProtocolHandler {
 public:
  virtual ~IProtocolHandler() {}
  // Takes the body of one message, on a host thread.
  virtual void handler(const std::string& strBody) = 0;
};
