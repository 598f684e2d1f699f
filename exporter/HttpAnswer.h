// What the endpoint answers to a request, apart from the connection that
// carries it: which paths it serves, the methods it takes (GET and HEAD, 405
// with Allow for others), basic auth's 401, and gzip when the client accepts
// it. The server turns a request's head into an HttpRequest and writes the
// HttpAnswer back.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace swexport {

struct HttpRequest {
  std::string strMethod;
  std::string strTarget;  // path and query, as sent
  std::string strAccept;
  std::string strAcceptEncoding;
};

struct HttpAnswer {
  unsigned int nStatus = 200;
  std::vector<std::pair<std::string, std::string>> lHeaders;  // Content-Type among them
  std::string strBody;
  bool bSendBody = true;     // false for HEAD: the length is the body's, the body stays
  bool bCompressed = false;  // the body is compressed data already: no gzip on top
};

// What a path answers to a GET (its status is 200 unless it sets another).
using PathHandler = std::function<void(const HttpRequest&, HttpAnswer&)>;

class CHttpPaths {
 public:
  // strPath ("/metrics") answers with handler; an exact match, the query aside.
  // A slow handler (a profile that takes seconds) runs off the server's loop.
  void Add(const std::string& strPath, PathHandler handler, bool bSlow = false);
  // Whether request is for a slow path, and whether there is any.
  bool IsSlow(const HttpRequest& request) const;
  bool HasSlow() const;

  // The answer to request from a client that bAuthorized says may be served.
  HttpAnswer Answer(const HttpRequest& request, bool bAuthorized) const;

 private:
  struct Path {
    PathHandler handler;
    bool bSlow;
  };
  std::map<std::string, Path> m_mapPaths;
};

// An answer with a status and a short text of its own (a refusal).
HttpAnswer PlainAnswer(unsigned int nStatus, const std::string& strText);

// Whether an Accept-Encoding value accepts gzip (a q of 0 refuses it).
bool AcceptsGzip(const std::string& strAcceptEncoding);

// The q value that an Accept header's value gives strType ("text/plain"),
// its parameters aside: the most specific range that covers it decides
// ("*/*" least, then "text/*"); 0 when none does.
double AcceptQuality(const std::string& strAccept, const std::string& strType);

}  // namespace swexport
