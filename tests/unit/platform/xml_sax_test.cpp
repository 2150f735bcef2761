/*
 * Tests the SAX reader by recording its callbacks as strings and comparing them with the expected
 * sequence. A document goes in whole through Parse, or in pieces through Begin and repeated Feed
 * calls, the last of which is marked as final. Limits on depth, elements and attributes end a
 * parse with one fatal error, while an exception from a handler reaches the caller.
 */
#include "platform/xml/sax.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

using namespace cvplatform::xml;

namespace {

// Serves as both handlers at once and flattens each event into one string. Names and values are
// copied into strings, so the record does not depend on how long the reader keeps its views valid.
struct Recorder : ContentHandler, ErrorHandler {
  std::vector<std::string> events;
  std::vector<ParseError> errors;
  bool throw_on_start = false;
  void StartElement(std::string_view qname, std::span<const Attribute> attributes) override {
    if (throw_on_start) throw std::logic_error("handler failed");
    std::string e = "start " + std::string(qname);
    for (const auto& a : attributes) e += " " + std::string(a.name) + "=" + std::string(a.value);
    events.push_back(e);
  }
  void EndElement(std::string_view qname) override { events.push_back("end " + std::string(qname)); }
  void Characters(std::string_view text) override { events.push_back("text " + std::string(text)); }
  void FatalError(const ParseError& e) override { errors.push_back(e); }
};

// Prefixes stay as written, and the xmlns declarations are left out of the reported attributes.
TEST(XmlSax, ReportsQualifiedNamesAsWritten) {
  Recorder r;
  Reader reader;
  reader.SetContentHandler(&r);
  reader.SetErrorHandler(&r);
  ASSERT_TRUE(reader.Parse("<D:a xmlns:D=\"DAV:\" xmlns:cv=\"urn:corvane:cv\" cv:id=\"5\" n=\"v\"><cv:b>t</cv:b></D:a>"));
  EXPECT_EQ(r.events, (std::vector<std::string>{"start D:a cv:id=5 n=v", "start cv:b", "text t", "end cv:b", "end D:a"}));
  EXPECT_TRUE(r.errors.empty());
}

// Parse returns false and reports exactly one error with its line.
TEST(XmlSax, FatalErrorsGoToTheErrorHandler) {
  struct Case {
    const char* doc;
    const char* message;
  } cases[] = {
      {"<!DOCTYPE a><a/>", "DOCTYPE is not allowed"},
      {"<x:a/>", "unbound prefix"},
      {"<a><a><a><a></a></a></a></a>", "Elements nested deeper than 3"},
      {"<a><b/><b/><b/><b/><b/><b/></a>", "More than 6 elements"},
  };
  // The limits are inclusive: depth 3 and 6 elements pass. The third document nests 4 deep, and
  // the last has 1 root + 6 children = 7 elements.
  for (const auto& c : cases) {
    Recorder r;
    Reader reader;
    reader.SetContentHandler(&r);
    reader.SetErrorHandler(&r);
    reader.SetMaxDepth(3);
    reader.SetMaxElements(6);
    EXPECT_FALSE(reader.Parse(c.doc)) << c.doc;
    ASSERT_EQ(r.errors.size(), 1u) << c.doc;
    EXPECT_EQ(r.errors[0].message, c.message);
    EXPECT_EQ(r.errors[0].line, 1u);
  }
}

TEST(XmlSax, HandlerExceptionIsRethrownAfterTheParse) {
  Recorder r;
  r.throw_on_start = true;
  Reader reader;
  reader.SetContentHandler(&r);
  reader.SetErrorHandler(&r);
  // The handler's own exception type must arrive unchanged, and the failure is not also reported
  // as a parse error.
  EXPECT_THROW(reader.Parse("<a><b/></a>"), std::logic_error);
  EXPECT_TRUE(r.errors.empty());
}

// A document pushed in pieces (split inside names and references) reads as
// the whole; with a part depth the element and attribute caps count each
// part alone and the totals bound the document.
TEST(XmlSax, PiecesAndPartCaps) {
  const std::string doc = "<m><r a='1'><x>a&amp;b</x></r><r a='2'><x/></r><r a='3'><x/></r></m>";
  Recorder whole;
  Reader reader;
  reader.SetContentHandler(&whole);
  ASSERT_TRUE(reader.Parse(doc));
  Recorder pieces;
  reader.SetContentHandler(&pieces);
  // Begin starts a new document on the reader that has just finished one.
  reader.Begin();
  // Three-byte pieces cut through names and through &amp;. At the end substr returns just the
  // bytes that are left, and the empty final call below closes the document.
  for (size_t at = 0; at < doc.size(); at += 3) ASSERT_TRUE(reader.Feed(std::string_view(doc).substr(at, 3), false));
  ASSERT_TRUE(reader.Feed({}, true));
  // Character data may come in other pieces: adjacent text is joined.
  const auto joined = [](const std::vector<std::string>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (e.starts_with("text ") && !out.empty() && out.back().starts_with("text "))
        out.back() += e.substr(5);
      else
        out.push_back(e);
    }
    return out;
  };
  EXPECT_EQ(joined(pieces.events), joined(whole.events));

  // The document has 7 elements (m, three r, three x) and 3 attributes. With part depth 2 each r
  // is a part, and the first part also counts m, giving 3, 2 and 2 elements with one attribute
  // each.
  struct Case {
    int part_depth;
    uint64_t elements, attributes, total_elements, total_attributes;
    const char* message;  // nullptr: accepted
  } cases[] = {
      {0, 3, 100, 100, 100, "More than 3 elements"},
      {2, 3, 100, 100, 100, nullptr},  // 2 elements in each part (the root counts with the first)
      {2, 1, 100, 100, 100, "More than 1 elements in one part"},
      {2, 3, 1, 100, 100, nullptr},
      {2, 3, 100, 6, 100, "More than 6 elements"},
      {2, 3, 100, 100, 2, "More than 2 attributes"},
  };
  for (const auto& c : cases) {
    Recorder r;
    Reader capped;
    capped.SetErrorHandler(&r);
    capped.SetPartDepth(c.part_depth);
    capped.SetMaxElements(c.elements);
    // Only the second argument varies; the first stays too high to matter here.
    capped.SetMaxAttributes(100, c.attributes);
    capped.SetMaxTotal(c.total_elements, c.total_attributes);
    capped.Begin();
    const bool ok = capped.Feed(doc, true);
    EXPECT_EQ(ok, c.message == nullptr) << c.part_depth << " " << c.elements;
    if (c.message) {
      ASSERT_EQ(r.errors.size(), 1u);
      EXPECT_EQ(r.errors[0].message, c.message);
      EXPECT_FALSE(capped.Feed("<more/>", true));  // a refused document takes nothing more
    }
  }
}

}  // namespace
