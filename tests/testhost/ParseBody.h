// Parses a message body the way the module's handler does: every byte up to
// its length, through RapidJSON's UTF-8 encoded input stream (a leading
// byte-order mark dropped, a NUL byte read as the end), with the given flags.
#pragma once

#include <rapidjson/document.h>
#include <rapidjson/encodedstream.h>
#include <rapidjson/memorystream.h>

#include <string>

namespace testhost {

template <unsigned kFlags>
void ParseBody(const std::string& strBody, rapidjson::Document& doc) {
  rapidjson::MemoryStream memory(strBody.data(), strBody.size());
  rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> input(memory);
  doc.ParseStream<kFlags, rapidjson::UTF8<>>(input);
}

}  // namespace testhost
