// The endpoint's HTTP server: one thread runs an event loop (Boost.Asio on
// epoll) that accepts, reads each request's head, answers it and keeps the
// connection for the next request, for any number of clients at once; the
// bcrypt checks of basic auth run on a small pool beside it. What one client
// may hold, and for how long, is bounded (ServerLimits): connections that
// say nothing, trickle, or never read cannot keep a scrape waiting.
//
// The loop thread owns the table of connections (m_lists, m_mapPerAddress):
// no lock guards it, as no other thread touches it.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "exporter/BasicAuth.h"
#include "exporter/Connection.h"
#include "exporter/HttpAnswer.h"
#include "exporter/ServerLimits.h"
#include "exporter/WorkPool.h"

namespace swexport {

class CServer {
 public:
  // Serves on the listening socket nFd (it takes it over), over TLS when
  // pTls is given, with basic auth when pAuth is; starts its threads.
  CServer(int nFd, bool bIpv6, std::unique_ptr<boost::asio::ssl::context> pTls,
          std::unique_ptr<CBasicAuth> pAuth, CHttpPaths paths, const ServerLimits& limits);
  // Closes every connection and ends the threads.
  ~CServer();

  // For the connections, on the loop thread.
  boost::asio::io_context& Loop() { return m_loop; }
  const ServerLimits& Limits() const { return m_limits; }
  const CHttpPaths& Paths() const { return m_paths; }
  CBasicAuth* Auth() { return m_pAuth.get(); }
  CWorkPool& Checks() { return m_checks; }
  CWorkPool& Slow() { return m_slow; }
  void Move(CConnection& connection, CConnection::Phase ePhase);
  void Leave(CConnection& connection);

 private:
  CServer(const CServer&) = delete;
  CServer& operator=(const CServer&) = delete;
  void Accept();
  void OnAccepted(boost::asio::ip::tcp::socket socket);
  bool Admit(const std::string& strAddress);
  CConnection* Evictable(const std::string* pAddress) const;
  std::list<CConnection*>& ListOf(CConnection::Phase ePhase);

  // Declared first, so that they outlive the loop's handlers and the pool.
  const std::unique_ptr<boost::asio::ssl::context> m_pTls;
  const std::unique_ptr<CBasicAuth> m_pAuth;
  const CHttpPaths m_paths;
  const ServerLimits m_limits;
  boost::asio::io_context m_loop{1};
  boost::asio::ip::tcp::acceptor m_acceptor;
  boost::asio::steady_timer m_retry;  // after an accept that failed (no descriptor left)
  // By phase, each list in the order its connections entered that phase.
  std::array<std::list<CConnection*>, 3> m_lists;
  std::map<std::string, std::size_t> m_mapPerAddress;
  std::size_t m_nConnections = 0;
  CWorkPool m_checks;  // destroyed before the loop, whose handlers its jobs post
  // The slow paths' answers, one at a time (a profile under way is waited
  // for as the server ends); likewise.
  CWorkPool m_slow;
  std::thread m_thread;
};

}  // namespace swexport
