#include "exporter/Connection.h"

#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <ctime>
#include <optional>
#include <utility>

#include "exporter/Server.h"

namespace swexport {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using error_code = boost::system::error_code;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// An HTTP date (RFC 9110), in English whatever the locale.
std::string HttpDate() {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char sz[64];
  snprintf(sz, sizeof sz, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7], tm.tm_mday,
           kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return sz;
}

// A connection in plain HTTP, or over TLS (kTls) once the client's first
// bytes show a TLS handshake: the TLS stream, with its buffers of some 70 KiB,
// is made only then, so that a connection that says nothing costs little.
template <bool kTls>
class CHttpConnection final : public CConnection {
 public:
  CHttpConnection(CServer& server, asio::ip::tcp::socket socket, std::string strAddress,
                  asio::ssl::context* pTls)
      : CConnection(std::move(strAddress)),
        m_server(server),
        m_tcp(std::move(socket)),
        m_pTlsContext(pTls) {}

  void Start() override {
    Tcp().expires_after(m_server.Limits().head);
    if constexpr (kTls)
      beast::async_detect_ssl(Tcp(), m_buffer, [self = Self()](error_code ec, bool bTls) {
        self->OnDetected(ec, bTls);
      });
    else
      ReadHead();
  }

  void Close() override {
    if (m_bClosed) return;
    m_bClosed = true;
    m_server.Leave(*this);
    error_code ec;
    Tcp().socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    Tcp().close();
  }

 private:
  std::shared_ptr<CHttpConnection> Self() {
    return std::static_pointer_cast<CHttpConnection>(shared_from_this());
  }
  beast::tcp_stream& Tcp() { return m_tls ? beast::get_lowest_layer(*m_tls) : m_tcp; }
  // The stream that requests and answers go on.
  auto& Io() {
    if constexpr (kTls)
      return *m_tls;
    else
      return m_tcp;
  }

  // Whether a step's end leaves anything to do; else the connection closes.
  bool Going(const error_code& ec) {
    if (m_bClosed) return false;
    if (ec) Close();
    return !ec;
  }

  void OnDetected(const error_code& ec, bool bTls) {
    if (!Going(ec)) return;
    if (!bTls) {  // plain HTTP on the TLS port: say so in plain HTTP, then close
      m_bKeepAlive = false;
      Write(Tcp(), PlainAnswer(400, "Client sent an HTTP request to an HTTPS server."));
      return;
    }
    if constexpr (kTls) {
      m_tls.emplace(std::move(m_tcp), *m_pTlsContext);
      m_tls->async_handshake(asio::ssl::stream_base::server, m_buffer.data(),
                             [self = Self()](error_code ecShake, std::size_t nUsed) {
                               if (!self->Going(ecShake)) return;
                               self->m_buffer.consume(nUsed);
                               self->Tcp().expires_after(self->m_server.Limits().head);
                               self->ReadHead();
                             });
    }
  }

  // Reads the next request's head, within the deadline set before.
  void ReadHead() {
    m_parser.emplace();
    m_parser->header_limit(static_cast<std::uint32_t>(m_server.Limits().nHeadBytes));
    http::async_read_header(Io(), m_buffer, *m_parser,
                            [self = Self()](error_code ec, std::size_t) { self->OnHead(ec); });
  }

  void OnHead(const error_code& ec) {
    if (m_bClosed) return;
    const error_code kEndOfStream = http::error::end_of_stream;
    // A head that parsing refused (not one cut short) gets a 400.
    const bool bMalformed = ec && ec.category() == kEndOfStream.category() && ec != kEndOfStream &&
                            ec != http::error::partial_message;
    if (ec && !bMalformed) {
      Close();  // gone, cut off at the deadline, or closed for another
      return;
    }
    m_server.Move(*this, Phase::Busy);
    Tcp().expires_never();
    if (bMalformed) {
      m_bKeepAlive = false;
      Write(Io(), PlainAnswer(400, "Bad Request"));
      return;
    }
    const auto& head = m_parser->get();
    m_request.strMethod = std::string(head.method_string());
    m_request.strTarget = std::string(head.target());
    m_request.strAccept = std::string(head[http::field::accept]);
    m_request.strAcceptEncoding = std::string(head[http::field::accept_encoding]);
    // A body is never read: its connection ends with the answer.
    const bool bBody = m_parser->chunked() || m_parser->content_length().value_or(0) > 0;
    m_bKeepAlive = head.keep_alive() && !bBody;
    Authorize(std::string(head[http::field::authorization]));
  }

  void Authorize(const std::string& strAuthorization) {
    CBasicAuth* pAuth = m_server.Auth();
    Credentials credentials;
    if (!pAuth) return Answer(true);
    if (!ParseBasicAuth(strAuthorization, credentials)) return Answer(false);
    if (pAuth->Remembered(credentials)) return Answer(true);
    const bool bQueued = m_server.Checks().TryPost([self = Self(), pAuth, credentials] {
      const bool bMatches = pAuth->Check(credentials);
      asio::post(self->m_server.Loop(), [self, pAuth, credentials, bMatches] {
        if (self->m_bClosed) return;
        if (bMatches) pAuth->Remember(credentials);
        self->Answer(bMatches);
      });
    });
    if (bQueued) return;
    HttpAnswer busy = PlainAnswer(503, "Too many password checks at once; try again");
    busy.lHeaders.emplace_back("Retry-After", "1");
    Write(Io(), std::move(busy));
  }

  void Answer(bool bAuthorized) {
    if (!bAuthorized || !m_server.Paths().IsSlow(m_request))
      return Write(Io(), m_server.Paths().Answer(m_request, bAuthorized));
    // Off the loop, which serves the other clients meanwhile.
    const bool bQueued = m_server.Slow().TryPost([self = Self()] {
      HttpAnswer answer = self->m_server.Paths().Answer(self->m_request, true);
      asio::post(self->m_server.Loop(), [self, answer = std::move(answer)]() mutable {
        if (!self->m_bClosed) self->Write(self->Io(), std::move(answer));
      });
    });
    if (bQueued) return;
    HttpAnswer busy = PlainAnswer(503, "A profile is being taken; try again");
    busy.lHeaders.emplace_back("Retry-After", "10");
    Write(Io(), std::move(busy));
  }

  // Writes answer on stream (the TLS stream, or the socket under it for a
  // refusal in plain HTTP), then reads the next request or closes.
  template <class To>
  void Write(To& to, HttpAnswer answer) {
    m_response = {};
    m_response.version(11);
    m_response.result(answer.nStatus);
    m_response.set(http::field::date, HttpDate());
    for (const auto& [strName, strValue] : answer.lHeaders) m_response.set(strName, strValue);
    m_response.content_length(answer.strBody.size());
    if (answer.bSendBody) m_response.body() = std::move(answer.strBody);
    m_response.keep_alive(m_bKeepAlive);
    Tcp().expires_after(m_server.Limits().write);
    http::async_write(to, m_response, [self = Self()](error_code ec, std::size_t) {
      if (!self->Going(ec)) return;
      if (!self->m_bKeepAlive) return self->Close();
      self->m_server.Move(*self, Phase::Idle);
      self->Tcp().expires_after(self->m_server.Limits().idle);
      self->ReadHead();
    });
  }

  CServer& m_server;
  beast::tcp_stream m_tcp;  // moved into m_tls once TLS is seen
  asio::ssl::context* const m_pTlsContext;
  std::optional<TlsStream> m_tls;
  beast::flat_buffer m_buffer;
  std::optional<http::request_parser<http::empty_body>> m_parser;
  http::response<http::string_body> m_response;
  HttpRequest m_request;
  bool m_bKeepAlive = true;
  bool m_bClosed = false;
};

}  // namespace

std::shared_ptr<CConnection> MakeConnection(CServer& server, asio::ip::tcp::socket socket,
                                            std::string strAddress, asio::ssl::context* pTls) {
  if (pTls)
    return std::make_shared<CHttpConnection<true>>(server, std::move(socket), std::move(strAddress),
                                                   pTls);
  return std::make_shared<CHttpConnection<false>>(server, std::move(socket), std::move(strAddress),
                                                  nullptr);
}

}  // namespace swexport
