/*
 * Wraps a method name and string parameters in XML-RPC, posts them through TWininet and turns the
 * answer into a tree. SendXmlRpcCall builds the body and leaves the raw reply in the caller's
 * stream; ReadXmlRpcAnswer, XmlRpcResultValue and ParseSieveScriptList take it from there. Nothing
 * is kept between calls.
 */
#include "extension/Unit_mailrules_handler.h"

#include "core/TWininet.h"
#include "core/TxmlParserMS.h"
#include "sync/TWorkerThread.h"
#include "sync/change_request.h"

std::string BuildXmlRpcCall(std::string_view method, const std::vector<std::string>& params) {
  std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?><methodCall><methodName>";
  body += XmlEscape(method);
  body += "</methodName><params>";
  for (const auto& p : params) {
    body += "<param><value><string>";
    body += XmlEscape(p);
    body += "</string></value></param>";
  }
  body += "</params></methodCall>";
  return body;
}

int SendXmlRpcCall(std::string_view method, const std::vector<std::string>& params, TMemoryStream& answer) {
  // A fresh request record: no proxy.
  TURLInfo info;
  if (!PrepareRequestRecord(info)) return -1;
  info.Path = kXmlRpcServlet;
  info.Method = "POST";
  TMemoryStream body(BuildXmlRpcCall(method, params));
  try {
    TWininet client(info);
    return client.Send(body, answer);
  } catch (const std::exception&) {
    // Callers see a failed send only as a status, never as an exception from the client.
    return TWininet::NotSent;
  }
}

namespace {
// The child reached through the names in turn; nullptr where one is missing.
TxmlNode* Descend(TxmlNode* node, std::initializer_list<std::string_view> names) {
  // Once a name is missing, node stays nullptr for the remaining names, so a null start is allowed
  // too.
  for (auto name : names) node = node ? node->FindChild(name) : nullptr;
  return node;
}
}  // namespace

TxmlNode* XmlRpcResultValue(TxmlNode* root) {
  if (!root || root->Name != "methodResponse") return nullptr;
  return Descend(root, {"params", "param", "value"});
}

std::unique_ptr<TxmlNode> ReadXmlRpcAnswer(TMemoryStream& answer) {
  try {
    TxmlParserMS parser;
    return parser.ParseStream(answer);
  } catch (const std::exception&) {
    return nullptr;
  }
}

int ParseSieveScriptList(TMemoryStream& answer) {
  auto root = ReadXmlRpcAnswer(answer);
  // value and data point into the tree that root owns and are valid only while root lives.
  TxmlNode* value = XmlRpcResultValue(root.get());
  TxmlNode* data = Descend(value, {"array", "data"});
  return data ? data->ChildCount() : -1;
}

int GetSieveScriptList() {
  // This record only supplies the user name as the call's parameter; SendXmlRpcCall fills one of
  // its own.
  TURLInfo info;
  if (!PrepareRequestRecord(info)) return -1;
  TMemoryStream answer;
  int status = SendXmlRpcCall("Imap.getSieveScriptList", {info.UserName}, answer);
  if (status == 200 && answer.Size() > 0) ParseSieveScriptList(answer);
  return status;
}
