/*
 * Parses a request body into a tree that the lookups then walk, and converts text between its raw
 * and its escaped or percent-encoded forms. FindLocal returns a pointer into the tree, so the
 * result of ParseRequest must outlive it, while names and attribute values come back as copies.
 * The functions share no state.
 */
#include "server/request_xml.h"

#include <cctype>

namespace cvtest {

std::unique_ptr<TxmlNode> ParseRequest(std::string_view body) {
  // An empty body gives the same null as a parse failure, so callers must check before
  // dereferencing.
  if (body.empty()) return nullptr;
  TxmlParserMS parser;
  return parser.Parse(body);
}

std::string LocalName(const TxmlNode& node) {
  size_t colon = node.Name.find(':');
  return colon == std::string::npos ? node.Name : node.Name.substr(colon + 1);
}

const TxmlNode* FindLocal(const TxmlNode& node, std::string_view local) {
  for (const auto& c : node.Children) {
    if (LocalName(*c) == local) return c.get();
    // A child's whole subtree is searched before its next sibling.
    if (const TxmlNode* deeper = FindLocal(*c, local)) return deeper;
  }
  return nullptr;
}

std::string AttributeLocal(const TxmlNode& node, std::string_view local) {
  for (const auto& [name, value] : node.Attributes) {
    size_t colon = name.find(':');
    std::string_view n = colon == std::string::npos ? std::string_view(name) : std::string_view(name).substr(colon + 1);
    if (n == local) return value;
  }
  return {};
}

std::string XmlText(std::string_view text) {
  std::string out;
  AppendXmlText(out, text);
  return out;
}

// Copies unescaped runs whole: for "a<b" it appends "a", "&lt;", then "b". The text must not view
// out, which may reallocate.
void AppendXmlText(std::string& out, std::string_view text) {
  size_t plain = 0;  // start of the run of characters that need no escape
  for (size_t i = 0; i < text.size(); ++i) {
    const char* escaped = nullptr;
    switch (text[i]) {
      case '&': escaped = "&amp;"; break;
      case '<': escaped = "&lt;"; break;
      case '>': escaped = "&gt;"; break;
      case '"': escaped = "&quot;"; break;
      case '\'': escaped = "&apos;"; break;
      default: continue;
    }
    out.append(text, plain, i - plain);
    out += escaped;
    plain = i + 1;
  }
  out.append(text, plain, text.size() - plain);
}

std::string PercentDecoded(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // An incomplete or non-hex escape such as "%2" or "%zz" stays as written, so stoi sees two hex
    // digits.
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else if (s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace cvtest
