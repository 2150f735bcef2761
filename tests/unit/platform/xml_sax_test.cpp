#include "platform/xml/sax.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

using namespace cvplatform::xml;

namespace {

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

TEST(XmlSax, ReportsQualifiedNamesAsWritten) {
  Recorder r;
  Reader reader;
  reader.SetContentHandler(&r);
  reader.SetErrorHandler(&r);
  ASSERT_TRUE(reader.Parse("<D:a xmlns:D=\"DAV:\" xmlns:cv=\"urn:corvane:cv\" cv:id=\"5\" n=\"v\"><cv:b>t</cv:b></D:a>"));
  EXPECT_EQ(r.events, (std::vector<std::string>{"start D:a cv:id=5 n=v", "start cv:b", "text t", "end cv:b", "end D:a"}));
  EXPECT_TRUE(r.errors.empty());
}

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
  EXPECT_THROW(reader.Parse("<a><b/></a>"), std::logic_error);
  EXPECT_TRUE(r.errors.empty());
}

}  // namespace
