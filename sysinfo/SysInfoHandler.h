// Answers "T_MSG_SYS_INFO" requests whose "op" is "thread_info" with a
// "T_MSG_SYS_INFO_RSP" message carrying the JSON thread report; every other
// body gets no answer. Stateless: concurrent deliveries do not interfere.
#pragma once

#include <string>

#include <rapidjson/document.h>

#include "module/ProtocolHandler.h"

class CSysInfoHandler : public IProtocolHandler {
 public:
  CSysInfoHandler() {}
  ~CSysInfoHandler() override {}

  void handler(const std::string& strBody) override;

  // REQUIRES: the root of doc is an object.
  void OnMsg(const rapidjson::Document& doc);
  // Builds the report from the worker's table and sends it, on the calling
  // thread, with no lock of the module held.
  void SendThreadInfoRspMsg();
};
