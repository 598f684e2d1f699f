/*
 * Accepts connections on one loop thread and decides which may stay. For each new socket
 * OnAccepted asks Admit for room, then enters the connection in the Head list, the per-address
 * count and the total before starting it. Move and Leave keep these in step as a connection
 * changes phase or ends. As they belong to the loop thread, the destructor posts its closing work
 * there and then joins.
 */
#include "exporter/Server.h"

#include <pthread.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <utility>

#include "hostsvc/DescriptorBudget.h"

namespace swexport {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

ServerLimits DefaultLimits() {
  ServerLimits limits;
  limits.nConnections =
      std::min(kMaxConnections, hostsvc::DescriptorShare(hostsvc::kMetricsConnectionsPercent));
  return limits;
}

// The pools are sized from m_pAuth and m_paths, not from the parameters, which have been moved
// from by then; this works because those members are declared before the pools. Without auth, or
// without slow paths, the pool concerned is given 0 threads.
CServer::CServer(int nFd, bool bIpv6, std::unique_ptr<asio::ssl::context> pTls,
                 std::unique_ptr<CBasicAuth> pAuth, CHttpPaths paths, const ServerLimits& limits)
    : m_pTls(std::move(pTls)),
      m_pAuth(std::move(pAuth)),
      m_paths(std::move(paths)),
      m_limits(limits),
      m_acceptor(m_loop, bIpv6 ? tcp::v6() : tcp::v4(), nFd),
      m_retry(m_loop),
      m_checks(m_pAuth ? limits.nCheckThreads : 0, limits.nChecksWaiting, "metrics-auth"),
      m_slow(m_paths.HasSlow() ? 1 : 0, 1, "metrics-slow") {
  // Queued before the thread starts, as run() returns at once when the loop has no work.
  Accept();
  m_thread = std::thread([this] { m_loop.run(); });
  pthread_setname_np(m_thread.native_handle(), "metrics-http");
}

CServer::~CServer() {
  asio::post(m_loop, [this] {
    boost::system::error_code ec;
    m_acceptor.close(ec);
    m_retry.cancel();
    // Relies on Close taking the connection off its list before it returns, as the loop looks at
    // the front again until the list is empty.
    for (auto& list : m_lists)
      while (!list.empty()) list.front()->Close();
    m_loop.stop();
  });
  m_thread.join();
}

void CServer::Accept() {
  m_acceptor.async_accept([this](const boost::system::error_code& ec, tcp::socket socket) {
    // Closing the acceptor in the destructor ends the pending accept this way; another must not be
    // queued.
    if (ec == asio::error::operation_aborted) return;
    if (!ec) {
      OnAccepted(std::move(socket));
      Accept();
      return;
    }
    // Out of descriptors, most likely: try again soon rather than spin.
    m_retry.expires_after(std::chrono::milliseconds(100));
    m_retry.async_wait([this](const boost::system::error_code& ecWait) {
      // The wait ends with an error when the destructor cancels the timer.
      if (!ecWait) Accept();
    });
  });
}

void CServer::OnAccepted(tcp::socket socket) {
  boost::system::error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return;  // gone already
  std::string strAddress = peer.address().to_string();
  if (!Admit(strAddress)) return;  // the socket closes here
  socket.set_option(tcp::no_delay(true), ec);
  std::shared_ptr<CConnection> pConnection =
      MakeConnection(*this, std::move(socket), std::move(strAddress), m_pTls.get());
  // The list must be that of the connection's own m_ePhase, by which Move and Leave find it again.
  // It holds plain pointers, which keep nothing alive, so a connection has to leave before it is
  // destroyed.
  std::list<CConnection*>& list = ListOf(CConnection::Phase::Head);
  pConnection->m_itSlot = list.insert(list.end(), pConnection.get());
  ++m_nConnections;
  ++m_mapPerAddress[pConnection->Address()];
  pConnection->Start();
}

// Makes room for one more connection from strAddress, closing another if a
// limit is reached; false when none can be closed.
bool CServer::Admit(const std::string& strAddress) {
  const auto it = m_mapPerAddress.find(strAddress);
  if (it != m_mapPerAddress.end() && it->second >= m_limits.nPerAddress) {
    CConnection* pOther = Evictable(&strAddress);
    if (!pOther) return false;
    pOther->Close();
  }
  // Tested after the address's own limit, since a connection closed there has already made room in
  // the total: one makes way, not two.
  if (m_nConnections >= m_limits.nConnections) {
    CConnection* pOther = Evictable(nullptr);
    if (!pOther) return false;
    pOther->Close();
  }
  return true;
}

// The connection to close for a new one (from *pAddress only, when given):
// the one idle longest, else the one waiting longest for its head.
CConnection* CServer::Evictable(const std::string* pAddress) const {
  // Each list is in order of entry, so the first match is the oldest. Connections being answered
  // are in neither list searched, and so are not closed for a newcomer.
  for (const CConnection::Phase ePhase : {CConnection::Phase::Idle, CConnection::Phase::Head})
    for (CConnection* pConnection : m_lists[static_cast<size_t>(ePhase)])
      if (!pAddress || pConnection->Address() == *pAddress) return pConnection;
  return nullptr;
}

std::list<CConnection*>& CServer::ListOf(CConnection::Phase ePhase) {
  return m_lists[static_cast<size_t>(ePhase)];
}

// splice moves the list node itself: m_itSlot stays valid and nothing is allocated. Joining at the
// end keeps the order by age that Evictable needs.
void CServer::Move(CConnection& connection, CConnection::Phase ePhase) {
  std::list<CConnection*>& to = ListOf(ePhase);
  to.splice(to.end(), ListOf(connection.m_ePhase), connection.m_itSlot);
  connection.m_ePhase = ePhase;
}

// Undoes what OnAccepted entered, so it may run only once for a connection: m_itSlot is invalid
// afterwards. An address whose count reaches 0 is dropped, so that the map holds only addresses
// now connected.
void CServer::Leave(CConnection& connection) {
  ListOf(connection.m_ePhase).erase(connection.m_itSlot);
  --m_nConnections;
  const auto it = m_mapPerAddress.find(connection.Address());
  if (--it->second == 0) m_mapPerAddress.erase(it);
}

}  // namespace swexport
