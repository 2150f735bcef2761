#include "core/TxmlParserMS.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

std::unique_ptr<TxmlNode> ParseText(std::string_view text) {
  TxmlParserMS parser;
  return parser.Parse(text);
}

TEST(XmlReader, MultistatusSampleBuildsTree) {
  TMemoryStream answer(R"(<D:multistatus xmlns:D="DAV:"><D:response><D:href>12</D:href></D:response></D:multistatus>)");
  answer.SetPosition(answer.Size());  // the stream is read from its start whatever the position
  TxmlParserMS parser;
  // An answer cut off with elements open gives no tree and leaves the parser usable.
  TMemoryStream cut(R"(<D:multistatus xmlns:D="DAV:"><D:response><D:href>12</D:href><D:propstat>)");
  EXPECT_FALSE(parser.ParseStream(cut));
  auto root = parser.ParseStream(answer);
  parser.ReleaseReader();
  ASSERT_TRUE(root);
  EXPECT_EQ(root->Name, "D:multistatus");
  EXPECT_EQ(root->Parent, nullptr);
  ASSERT_EQ(root->ChildCount(), 1);
  TxmlNode* response = root->Child(1);
  EXPECT_EQ(response->Name, "D:response");
  EXPECT_EQ(response->Parent, root.get());
  EXPECT_EQ(response->Find("D:href")->Text, "12");
  EXPECT_EQ(root->Find("D:response/D:href")->Text, "12");
  EXPECT_EQ(root->Find("D:response/D:href/")->Text, "12");  // a closing "/" is harmless
}

TEST(XmlReader, TextKeepsWhitespaceAndReferencesArriveDecoded) {
  auto root = ParseText(
      "<D:prop xmlns:D=\"DAV:\" xmlns:cv=\"urn:corvane:cv\">\n  <cv:title>a &amp; b &#228;&lt;</cv:title>\n"
      "  <cv:note><![CDATA[<x>]]> tail</cv:note>\n</D:prop>");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->Text, "\n  \n  \n");
  EXPECT_EQ(root->Find("cv:title")->Text, "a & b \xC3\xA4<");
  EXPECT_EQ(root->Find("cv:note")->Text, "<x> tail");
}

TEST(XmlReader, StepsCompareQualifiedNamesIgnoringCaseNotNamespaces) {
  // The same namespace under another prefix is another name: prefixes count.
  auto root = ParseText(
      "<D:multistatus xmlns:D=\"DAV:\" xmlns:X=\"DAV:\"><D:response><X:href>1</X:href>"
      "<D:href>2</D:href><D:href>3</D:href></D:response></D:multistatus>");
  ASSERT_TRUE(root);
  TxmlNode* response = root->FindChild("d:RESPONSE");
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->Find("d:HREF")->Text, "2");  // the first of two with this name
  EXPECT_EQ(response->FindChild("D:href")->Text, "2");
  EXPECT_EQ(response->FindChild("x:href")->Text, "1");
  EXPECT_EQ(response->FindChild("href"), nullptr);

  struct Case {
    const char* path;
    const char* message;
  } cases[] = {
      {"D:response/cv:href", "Error: Cannot find element cv:href"},
      {"D:multistatus", "Error: Cannot find element D:multistatus"},  // paths start below the node
      {"/D:response", "Error: Cannot find element "},                  // leading "/" is an empty step
      {"D:response//D:href", "Error: Cannot find element "},
      {"", "Error: Cannot find element "},
  };
  for (const auto& c : cases) {
    try {
      root->Find(c.path);
      ADD_FAILURE() << c.path << " was found";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.message) << c.path;
    }
  }
}

TEST(XmlReader, AttributesIgnoreCaseAndDropEmptyValuesButNotNamespaceDeclarations) {
  auto root = ParseText(
      "<cv:folder xmlns:cv=\"urn:corvane:cv\" xmlns=\"urn:default\" cv:id=\"0\" cv:empty=\"\" plain=\"a&amp;b\"/>");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->Name, "cv:folder");
  EXPECT_EQ(root->GetAttribute("CV:ID"), "0");
  EXPECT_EQ(root->GetAttribute("cv:empty"), "");
  EXPECT_EQ(root->GetAttribute("cv:missing"), "");
  EXPECT_EQ(root->GetAttribute("plain"), "a&b");
  ASSERT_EQ(root->Attributes.size(), 2u);  // no xmlns entries, no empty one
  root->SetAttribute("Cv:Id", "7");
  EXPECT_EQ(root->GetAttribute("cv:id"), "7");
  root->SetAttribute("cv:id", "");
  EXPECT_EQ(root->Attributes.size(), 1u);

  auto unprefixed = ParseText("<multistatus xmlns=\"DAV:\"><response/></multistatus>");
  ASSERT_TRUE(unprefixed);
  EXPECT_EQ(unprefixed->Name, "multistatus");  // written without a prefix, reported without one
  EXPECT_EQ(unprefixed->Child(1)->Name, "response");
}

// Many attributes on one element keep SetAttribute's meaning: names compared
// ignoring case, a later value replaces an earlier one, an empty one removes it.
TEST(XmlReader, ManyAttributesKeepTheirMeaning) {
  std::string doc = "<a";
  for (int i = 0; i < 2000; ++i) doc += " n" + std::to_string(i) + "=\"" + std::to_string(i) + "\"";
  doc += " K=\"first\" k=\"second\" R=\"gone\" r=\"\" e=\"\"/>";
  auto root = ParseText(doc);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->Attributes.size(), 2001u);
  EXPECT_EQ(root->GetAttribute("N1999"), "1999");
  EXPECT_EQ(root->GetAttribute("k"), "second");
  EXPECT_EQ(root->Attributes.back(), (std::pair<std::string, std::string>{"K", "second"}));
  EXPECT_EQ(root->GetAttribute("r"), "");
  EXPECT_EQ(root->GetAttribute("e"), "");
}

TEST(XmlReader, RefusedDocumentsGiveNoTree) {
  const std::string deep = [] {
    std::string s;
    for (int i = 0; i < 300; ++i) s += "<a>";
    for (int i = 0; i < 300; ++i) s += "</a>";
    return s;
  }();
  std::string very_deep;
  for (int i = 0; i < 200000; ++i) very_deep += "<a>";
  // More elements than any answer holds: refused before the tree grows large.
  std::string very_many = "<a>";
  for (uint64_t i = 0; i < cvplatform::xml::Reader::kDefaultMaxElements; ++i) very_many += "<b/>";
  very_many += "</a>";
  // More attributes on one element, or in the whole document, than the caps.
  using Reader = cvplatform::xml::Reader;
  std::string wide = "<a";
  for (uint64_t i = 0; i <= Reader::kDefaultMaxElementAttributes; ++i) wide += " n" + std::to_string(i) + "=\"\"";
  wide += "/>";
  std::string many_attributes = "<a>";
  for (uint64_t i = 0; i <= Reader::kDefaultMaxAttributes; i += 4) many_attributes += "<b w=\"\" x=\"\" y=\"\" z=\"\"/>";
  many_attributes += "</a>";
  const std::string cases[] = {
      "",
      "   ",
      "<D:multistatus xmlns:D=\"DAV:\"><D:response>",
      "<D:multistatus xmlns:D=\"DAV:\"><D:response></D:href></D:multistatus>",
      "<a></b>",
      "<D:multistatus><D:response/></D:multistatus>",  // undeclared prefix
      "<a x:y=\"1\"/>",                                 // undeclared attribute prefix
      "<a/><b/>",
      "<a>&undefined;</a>",
      "<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>",
      "<!DOCTYPE a [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><a>&e;</a>",
      "<!DOCTYPE a SYSTEM \"http://127.0.0.1:9/a.dtd\"><a/>",
      "<!DOCTYPE a [<!ENTITY a0 \"xxxxxxxxxx\"><!ENTITY a1 \"&a0;&a0;&a0;&a0;&a0;&a0;&a0;&a0;\">]><a>&a1;</a>",
      deep,
      very_deep,
      very_many,
      wide,
      many_attributes,
      std::string("<a>\0</a>", 8),
      // Cut off with elements still open that hold text, attributes and closed children.
      "<D:multistatus xmlns:D=\"DAV:\"><D:response-with-a-long-name attribute=\"a value longer than a short string\">"
      "<D:href>/cvlink/a/long/enough/path/to/leave/the/short/string</D:href><D:propstat>",
  };
  for (const auto& doc : cases) EXPECT_FALSE(ParseText(doc)) << doc.substr(0, 80);
  very_many.erase(very_many.size() - 8, 4);  // one element less: within the cap
  EXPECT_TRUE(ParseText(very_many));
  wide.erase(wide.rfind(" n"), wide.size() - 2 - wide.rfind(" n"));  // one attribute less
  EXPECT_TRUE(ParseText(wide));
}

TEST(XmlReader, EncodingFromByteOrderMark) {
  std::u16string text = u"<D:a xmlns:D=\"DAV:\">\u00e4\u20ac</D:a>";
  std::string bytes = "\xFF\xFE";  // UTF-16LE
  for (char16_t c : text) {
    bytes += static_cast<char>(c & 0xFF);
    bytes += static_cast<char>(c >> 8);
  }
  auto root = ParseText(bytes);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->Name, "D:a");
  EXPECT_EQ(root->Text, "\xC3\xA4\xE2\x82\xAC");
}

TEST(XmlReader, ChildOutOfRangeThrows) {
  auto root = ParseText("<a><b/><c/></a>");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->Child(2)->Name, "c");
  EXPECT_THROW(root->Child(0), std::out_of_range);
  EXPECT_THROW(root->Child(3), std::out_of_range);
  EXPECT_THROW(root->Child(2)->Child(1), std::out_of_range);
}

TEST(XmlReader, ParserCanBeReusedAndReleased) {
  TxmlParserMS parser;
  EXPECT_FALSE(parser.Parse("<a>"));
  EXPECT_FALSE(parser.Parse("<a><element-with-a-long-name><c-with-a-long-name-too/>"));
  auto root = parser.Parse("<a>x</a>");  // a failed parse leaves nothing behind
  ASSERT_TRUE(root);
  EXPECT_EQ(root->Text, "x");
  parser.ReleaseReader();
  EXPECT_FALSE(parser.Parse("<a/>"));
}

TEST(XmlReader, DeepTreeIsFreedWithoutRecursion) {
  auto root = std::make_unique<TxmlNode>();
  TxmlNode* node = root.get();
  for (int i = 0; i < 1000000; ++i) node = node->AddChild(std::make_unique<TxmlNode>());
  EXPECT_EQ(node->Parent->Parent->ChildCount(), 1);
  root.reset();  // would overflow the stack if freed recursively
}

// A document read in parts: each child of the document element becomes a
// tree of its own under a copy of the document element, whatever the piece
// boundaries; a cut document gives the parts before the cut and then fails.
TEST(XmlReader, PartsComeOneAtATimeUnderACopyOfTheDocumentElement) {
  std::string doc = "<D:multistatus xmlns:D=\"DAV:\" a=\"1\">\n";
  // Parts larger than one piece of the reading, and many in one piece.
  for (int i = 1; i <= 200; ++i) {
    const std::string text = i % 50 == 0 ? std::string(100000, 'x') : "t" + std::to_string(i);
    doc += "<D:response><D:href>" + std::to_string(i) + "</D:href><D:t>" + text + "</D:t></D:response>\n";
  }
  doc += "</D:multistatus>";
  TMemoryStream answer(doc);
  TxmlParserMS parser;
  int64_t parts = 0;
  ASSERT_TRUE(parser.CheckParts(answer, parts));
  EXPECT_EQ(parts, 200);
  parser.BeginParts(answer);
  int n = 0;
  while (auto part = parser.NextPart()) {
    ++n;
    EXPECT_EQ(part->Name, "D:multistatus");
    EXPECT_EQ(part->GetAttribute("a"), "1");
    ASSERT_EQ(part->ChildCount(), 1);
    EXPECT_EQ(part->Child(1)->Parent, part.get());
    EXPECT_EQ(part->Find("D:response/D:href")->Text, std::to_string(n));
    EXPECT_EQ(part->Find("D:response/D:t")->Text.size(), n % 50 == 0 ? 100000u : 1 + std::to_string(n).size());
  }
  EXPECT_FALSE(parser.PartsFailed());
  EXPECT_EQ(n, 200);

  TMemoryStream cut(doc.substr(0, doc.find("<D:response><D:href>150<") + 30));
  ASSERT_FALSE(parser.CheckParts(cut, parts));
  parser.BeginParts(cut);
  n = 0;
  while (parser.NextPart()) ++n;
  EXPECT_TRUE(parser.PartsFailed());
  EXPECT_LE(n, 149);
  EXPECT_GE(n, 100);  // at most one piece of parts is held back when the cut shows

  for (std::string refused : {"", "  ", "<a/><b/>", "<!DOCTYPE a><a><b/></a>"}) {
    TMemoryStream s(refused);
    EXPECT_FALSE(parser.CheckParts(s, parts)) << refused;
  }
  // The parser still reads whole documents afterwards.
  EXPECT_TRUE(parser.Parse("<a><b/></a>"));
}

// Parts are built in the memory of parts freed before them: nothing of an
// earlier part (text, attributes, children, nodes added to it) shows in a
// later one, parts may be held while others are read, and a part may
// outlive its reader.
TEST(XmlReader, PartsBuiltInTheMemoryOfFreedPartsCarryNothingOver) {
  std::string doc = "<D:multistatus xmlns:D=\"DAV:\">";
  for (int i = 1; i <= 300; ++i) {
    const std::string n = std::to_string(i);
    doc += i % 3 == 0 ? "<D:response a=\"" + n + "\"><D:href>" + n + "</D:href><D:t>" + std::string(5000, 'y') +
                            "</D:t><D:u/><D:v>v</D:v></D:response>"
                      : "<D:response><D:href>" + n + "</D:href></D:response>";
  }
  doc += "</D:multistatus>";
  TMemoryStream answer(doc);
  std::vector<std::unique_ptr<TxmlNode>> held;
  {
    TxmlParserMS parser;
    parser.BeginParts(answer);
    int n = 0;
    while (auto part = parser.NextPart()) {
      ++n;
      const TxmlNode* response = part->Child(1);
      EXPECT_EQ(response->Find("D:href")->Text, std::to_string(n));
      EXPECT_EQ(response->GetAttribute("a"), n % 3 == 0 ? std::to_string(n) : "");
      ASSERT_EQ(response->ChildCount(), n % 3 == 0 ? 4 : 1) << n;
      if (n % 3 == 0) {
        EXPECT_EQ(response->Child(2)->Text.size(), 5000u);
        EXPECT_TRUE(response->Child(3)->Text.empty());
        EXPECT_EQ(response->Child(3)->ChildCount(), 0);
      }
      // A node added from outside goes with its part.
      part->Child(1)->Child(1)->AddChild(std::make_unique<TxmlNode>())->SetText("added");
      if (n % 50 == 0) held.push_back(std::move(part));
    }
    EXPECT_FALSE(parser.PartsFailed());
    EXPECT_EQ(n, 300);
  }
  ASSERT_EQ(held.size(), 6u);
  for (size_t i = 0; i < held.size(); ++i) {
    EXPECT_EQ(held[i]->Find("D:response/D:href")->Text, std::to_string(50 * (i + 1)));
    EXPECT_EQ(held[i]->Find("D:response/D:href")->Child(1)->Text, "added");
  }
}

// The element cap counts each part alone: an answer with more elements than
// the cap in all reads, a single part over it is refused.
TEST(XmlReader, PartsAreCappedEachOnTheirOwn) {
  constexpr uint64_t kCap = cvplatform::xml::Reader::kDefaultMaxElements;
  constexpr int kParts = 40000;  // 26 elements each: more than the cap in all
  std::string doc = "<D:multistatus xmlns:D=\"DAV:\">";
  std::string part = "<D:response><D:href>1</D:href><D:propstat><D:prop>";
  for (int i = 0; i < 22; ++i) part += "<D:e" + std::to_string(i) + ">v</D:e" + std::to_string(i) + ">";
  part += "</D:prop></D:propstat></D:response>";
  doc.reserve(part.size() * kParts + 64);
  for (int i = 0; i < kParts; ++i) doc += part;
  doc += "</D:multistatus>";
  ASSERT_GT(uint64_t{kParts} * 26, kCap);
  TMemoryStream answer(std::move(doc));
  TxmlParserMS parser;
  int64_t parts = 0;
  EXPECT_TRUE(parser.CheckParts(answer, parts));
  EXPECT_EQ(parts, kParts);
  EXPECT_FALSE(parser.Parse(answer.Memory()));  // read whole, the same answer is refused

  std::string big = "<D:multistatus xmlns:D=\"DAV:\"><D:response>";
  for (uint64_t i = 0; i < kCap; ++i) big += "<b/>";
  big += "</D:response></D:multistatus>";
  TMemoryStream one(std::move(big));
  EXPECT_FALSE(parser.CheckParts(one, parts));
}

// The check pushed piece by piece while an answer arrives gives CheckParts'
// verdict on the same bytes, however they were cut: one byte at a time,
// every cut into two (inside a tag, a name, an entity, a multi-byte UTF-8
// character) and small uneven pieces.
TEST(XmlReader, CheckWhileReceivingGivesTheVerdictOfTheWholeCheck) {
  const std::string ms = "<D:multistatus xmlns:D=\"DAV:\" xmlns:cv=\"urn:cv\">";
  const std::string end = "</D:multistatus>";
  auto response = [](const std::string& id, const std::string& text) {
    return "<D:response><D:href>" + id + "</D:href><D:propstat><D:prop><cv:t a=\"\xC3\xA9\">" + text +
           "</cv:t></D:prop></D:propstat></D:response>";
  };
  std::string deep = ms + "<D:response>";
  for (int i = 0; i < cvplatform::xml::Reader::kDefaultMaxDepth; ++i) deep += "<x>";
  for (int i = 0; i < cvplatform::xml::Reader::kDefaultMaxDepth; ++i) deep += "</x>";
  deep += "</D:response>" + end;
  std::string many_attributes = ms + "<D:response><x";
  for (uint64_t i = 0; i <= cvplatform::xml::Reader::kDefaultMaxElementAttributes; ++i)
    many_attributes += " a" + std::to_string(i) + "=\"1\"";
  many_attributes += "/></D:response>" + end;
  std::string over_part_cap = ms + "<D:response>";
  for (int i = 0; i < 12; ++i) over_part_cap += "<b/>";
  over_part_cap += "</D:response>" + end;

  const struct {
    const char* name;
    std::string doc;
    bool accepted;
    int64_t parts;
  } kCases[] = {
      {"responses with multi-byte text",
       ms + response("1", "M\xC3\xBCller \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80") + "\n" +
           response("2", "a &amp; b &#x4E2D; <![CDATA[<not a tag>]]><!-- c --><?pi x?>") + response("3", "") + end,
       true, 3},
      {"declaration and byte order mark",
       "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?>\n" + ms + response("7", "x") + end + "\n", true, 1},
      {"no response", "<D:multistatus xmlns:D=\"DAV:\"/>", true, 0},
      {"one element at the cap of a part", ms + "<D:response><b/><b/><b/><b/><b/><b/><b/><b/><b/></D:response>" + end,
       true, 1},
      {"empty", "", false, 0},
      {"only blanks", " \n ", false, 0},
      {"cut inside a tag", ms + response("1", "x") + "<D:resp", false, 0},
      {"cut inside a character", ms + response("1", "M\xC3"), false, 0},
      {"cut before the end tag", ms + response("1", "x"), false, 0},
      {"end tag not matching", ms + "<D:response></D:href>" + end, false, 0},
      {"invalid UTF-8", ms + response("1", "\xFF\xFE") + end, false, 0},
      {"DOCTYPE", "<!DOCTYPE D:multistatus>" + ms + end, false, 0},
      {"undeclared prefix", ms + "<D:response><x:y/></D:response>" + end, false, 0},
      {"too deep", deep, false, 0},
      {"too many attributes on one element", many_attributes, false, 0},
      {"a part over the element cap", over_part_cap, false, 0},
      {"two document elements", ms + end + "<a/>", false, 0},
      {"text after the document element", ms + end + "x", false, 0},
  };

  struct CapBack {
    ~CapBack() { TxmlParserMS::SetPartElementCap(cvplatform::xml::Reader::kDefaultMaxElements); }
  } cap_back;
  TxmlParserMS::SetPartElementCap(10);
  TxmlParserMS parser;
  auto pushed = [&parser](const std::vector<std::string_view>& pieces, int64_t& parts) {
    parser.BeginCheck();
    for (std::string_view piece : pieces) parser.CheckPiece(piece);
    return parser.EndCheck(parts);
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TMemoryStream stream(c.doc);
    int64_t parts = -1;
    ASSERT_EQ(parser.CheckParts(stream, parts), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(parts, c.parts);
    }
    const std::string_view doc = c.doc;

    std::vector<std::vector<std::string_view>> cuts;
    cuts.push_back({doc});
    // A start tag of 40 KB cut in bytes is read again at every byte: the
    // large documents go in pieces of some hundred bytes instead.
    const bool small = doc.size() < 4096;
    std::vector<std::string_view> bytes;
    for (size_t i = 0; i < doc.size(); i += small ? 1 : 997) bytes.push_back(doc.substr(i, small ? 1 : 997));
    cuts.push_back(bytes);
    std::vector<std::string_view> uneven;
    for (size_t at = 0, n = 1; at < doc.size(); at += n, n = n % 5 + (small ? 2 : 300))
      uneven.push_back(doc.substr(at, n));
    cuts.push_back(uneven);
    // Every cut into two, for the small documents.
    if (doc.size() < 2000)
      for (size_t at = 0; at <= doc.size(); ++at) cuts.push_back({doc.substr(0, at), doc.substr(at)});

    for (size_t k = 0; k < cuts.size(); ++k) {
      int64_t got = -1;
      ASSERT_EQ(pushed(cuts[k], got), c.accepted) << "cut " << k;
      if (c.accepted) {
        ASSERT_EQ(got, c.parts) << "cut " << k;
      }
    }
  }
  // The parser still reads in parts afterwards.
  TMemoryStream after(ms + response("1", "x") + end);
  parser.BeginParts(after);
  EXPECT_TRUE(parser.NextPart());
}

}  // namespace
