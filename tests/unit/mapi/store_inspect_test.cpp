/*
 * Fills a store through MAPI calls, has DescribeProfile write the profile as text, and searches
 * that text for expected pieces. The first test covers the folder tree, messages, attachments,
 * named properties and the options that leave items out; the second covers how long binary values
 * are shortened. Changes have to be saved before the dump. Matching is by fragments, so other
 * folders and properties in the dump do not disturb the tests.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "platform/mapi/inspect.h"
#include "support/store_fixture.h"

namespace {

using namespace cvtest;

class StoreInspect : public StoreFixture {};

TEST_F(StoreInspect, DumpShowsTreeItemsAndNamedPropertiesByName) {
  auto contacts = env().Special(PR_IPM_CONTACT_ENTRYID);
  // The quotes in the name check escaping: the dump must show them with a backslash before each.
  auto sync = CreateSubfolder(contacts.get(), "Team \"A\"");
  auto msg = CreateSavedMessage(sync.get(), "Hi");
  ASSERT_EQ(PutStr(msg.get(), NamedTag(msg.get(), L"objectid"), "42"), S_OK);
  ComPtr<IAttach> att;
  ULONG num = 0;
  ASSERT_EQ(msg->CreateAttach(nullptr, 0, &num, att.put()), S_OK);
  ASSERT_EQ(PutBinary(att.get(), PR_ATTACH_DATA_BIN, {0xDE, 0xAD}), S_OK);
  ASSERT_EQ(att->SaveChanges(0), S_OK);
  ASSERT_EQ(msg->SaveChanges(KEEP_OPEN_READWRITE), S_OK);

  std::ostringstream out;
  ASSERT_TRUE(cvplatform::mapi::DescribeProfile(StoreEnv::kProfile, out));
  const std::string text = out.str();
  // The named property's tag is matched just up to "(0x8", because the rest of its id is assigned
  // at run time; named ids start at 0x8000.
  for (const char* want : {"Profile \"cvtest\"", "Folder \"Contacts\"", "Folder \"Team \\\"A\\\"\"",
                           "Message  \"Hi\"", "PR_SUBJECT (0x0037001E) = \"Hi\"",
                           "PS_PUBLIC_STRINGS:objectid (0x8", ") = \"42\"", "Attachment 0",
                           "PR_ATTACH_DATA_BIN (0x37010102) = DEAD"})
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;

  std::ostringstream tree;
  cvplatform::mapi::InspectOptions folders_only;
  folders_only.items = folders_only.properties = false;
  ASSERT_TRUE(cvplatform::mapi::DescribeProfile("", tree, folders_only));
  EXPECT_EQ(tree.str().find("Message"), std::string::npos);
  EXPECT_NE(tree.str().find("Folder \"Deleted Items\""), std::string::npos);

  std::ostringstream missing;
  EXPECT_FALSE(cvplatform::mapi::DescribeProfile("nobody", missing));
}

TEST_F(StoreInspect, BinaryValuesAreCutUnlessWholeOnesAreAsked) {
  auto contacts = env().Special(PR_IPM_CONTACT_ENTRYID);
  auto msg = CreateSavedMessage(contacts.get(), "Long");
  std::vector<uint8_t> bytes(100);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
  ASSERT_EQ(PutBinary(msg.get(), PR_RTF_COMPRESSED, bytes), S_OK);
  ASSERT_EQ(msg->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
  std::string hex;
  for (uint8_t b : bytes) {
    static const char digits[] = "0123456789ABCDEF";
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }

  std::ostringstream cut, whole;
  ASSERT_TRUE(cvplatform::mapi::DescribeProfile("", cut));
  // 100 bytes make 200 hex digits; the default dump keeps the first 128, which is 64 bytes, and
  // then gives the full length.
  EXPECT_NE(cut.str().find(hex.substr(0, 128) + "... (100 bytes)"), std::string::npos) << cut.str();
  cvplatform::mapi::InspectOptions options;
  options.whole_binary = true;
  ASSERT_TRUE(cvplatform::mapi::DescribeProfile("", whole, options));
  // The leading " = " and the closing newline pin both ends, so a cut value or a trailing length
  // would not match.
  EXPECT_NE(whole.str().find(" = " + hex + "\n"), std::string::npos) << whole.str();
}

}  // namespace
