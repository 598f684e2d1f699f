// What one client may hold of the endpoint's server, and for how long.
#pragma once

#include <chrono>
#include <cstddef>

namespace swexport {

struct ServerLimits {
  // Connections at once, in all and from one address. At either limit a new
  // connection closes the one idle longest between requests (keep-alive),
  // else the one oldest still waiting for its request's head; when every
  // connection is being answered, the new one is refused.
  std::size_t nConnections = 0;
  std::size_t nPerAddress = 64;
  // From the accept to the TLS handshake's end, and from then (or the accept,
  // without TLS) to the request head's end: a client that trickles is cut off.
  std::chrono::milliseconds head{5000};
  // Between the requests of a kept-alive connection, longer than the scrape
  // intervals in use, so that a scraper keeps its connection.
  std::chrono::milliseconds idle{150000};
  // For an answer to be written: a client that does not read is cut off.
  std::chrono::milliseconds write{10000};
  // Bytes of a request head (request line and header fields).
  std::size_t nHeadBytes = 8192;
  // bcrypt checks of passwords not yet seen: threads, and checks waiting
  // beyond those (more get 503 at once).
  std::size_t nCheckThreads = 2;
  std::size_t nChecksWaiting = 32;
};

// The limits in use: nConnections is the endpoint's share of the process's
// descriptors (hostsvc/DescriptorBudget.h), at most kMaxConnections.
constexpr std::size_t kMaxConnections = 1024;
ServerLimits DefaultLimits();

}  // namespace swexport
