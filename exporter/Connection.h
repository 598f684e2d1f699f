// One client connection of the endpoint's server, from the accept to its
// close: (TLS handshake,) request head, auth, answer, and again while the
// client keeps it alive. Everything it does runs on the server's loop
// thread, but for the bcrypt of a password not yet seen, which it hands to
// the server's work pool. The server's handlers own it (shared_ptr); the
// server's table of connections refers to it until it closes.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <list>
#include <memory>
#include <string>

namespace swexport {

class CServer;

class CConnection : public std::enable_shared_from_this<CConnection> {
 public:
  // Where a connection is, for the server's limits: waiting for a request's
  // head, being answered, or idle between requests.
  enum class Phase { Head, Busy, Idle };

  explicit CConnection(std::string strAddress) : m_strAddress(std::move(strAddress)) {}
  virtual ~CConnection() = default;

  virtual void Start() = 0;
  // Ends it at once (a second call does nothing); leaves the server's table.
  virtual void Close() = 0;

  const std::string& Address() const { return m_strAddress; }

  // The server's bookkeeping, touched on the loop thread only.
  Phase m_ePhase = Phase::Head;
  std::list<CConnection*>::iterator m_itSlot;

 private:
  CConnection(const CConnection&) = delete;
  CConnection& operator=(const CConnection&) = delete;
  const std::string m_strAddress;
};

// A connection of server on socket from strAddress; over TLS when pTls
// (which outlives it) is given.
std::shared_ptr<CConnection> MakeConnection(CServer& server, boost::asio::ip::tcp::socket socket,
                                            std::string strAddress,
                                            boost::asio::ssl::context* pTls);

}  // namespace swexport
