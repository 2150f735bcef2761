// How the simulated server reads request bodies and writes answer text: the
// client's XML reader, with elements matched by their local names (the
// prefixes a client chose do not matter to the server), and the escaping of
// answer text.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/TxmlParserMS.h"

namespace cvtest {

// The tree of a request body; nullptr when it is not well-formed XML.
std::unique_ptr<TxmlNode> ParseRequest(std::string_view body);
// The element's name without its prefix.
std::string LocalName(const TxmlNode& node);
// The first descendant (depth first, the node itself excluded) with that
// local name; nullptr when none.
const TxmlNode* FindLocal(const TxmlNode& node, std::string_view local);
// The value of the attribute with that local name; empty when absent.
std::string AttributeLocal(const TxmlNode& node, std::string_view local);
// Text with &, <, >, " and ' escaped, for element text and attribute values.
std::string XmlText(std::string_view text);
// The same, appended to out.
void AppendXmlText(std::string& out, std::string_view text);
// Percent-decoding ("+" is a blank).
std::string PercentDecoded(std::string_view text);

}  // namespace cvtest
