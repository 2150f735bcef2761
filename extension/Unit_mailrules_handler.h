// The XML-RPC requests to the server's administration servlet: the request
// frame shared by the password change and the mail-rule list, and the
// rule-list request itself.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/common/streams.h"
#include "vocabulary/vocabulary.h"

class TxmlNode;

// The body of a call with string parameters: UTF-8, the values escaped, no
// white space between elements.
std::string BuildXmlRpcCall(std::string_view method, const std::vector<std::string>& params);

// Sends the call with the user name, password and server address from the
// settings; the HTTP status or a negative client result, and -1 without a
// request when one of the three settings is empty.
int SendXmlRpcCall(std::string_view method, const std::vector<std::string>& params, TMemoryStream& answer);

// The document of an answer; nullptr when it does not parse.
std::unique_ptr<TxmlNode> ReadXmlRpcAnswer(TMemoryStream& answer);

// The `value` element of a standard XML-RPC answer
// (methodResponse/params/param/value) in root; nullptr for a fault answer or
// one of another shape.
TxmlNode* XmlRpcResultValue(TxmlNode* root);

// Asks the server for the user's mail-rule scripts: the HTTP status, or -1
// when the settings are missing. An answer with status 200 is read through
// ParseSieveScriptList; its result is not kept.
int GetSieveScriptList();
// The number of scripts in a rule-list answer; -1 when it is no standard
// answer (a fault, a malformed document, no array).
int ParseSieveScriptList(TMemoryStream& answer);
