// The host's callback: the session, the context's object and the selection
// as the extension asks for them.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/host/callback.h"
#include "platform/mapi/mapi.h"
#include "support/store_fixture.h"

namespace {

using cvplatform::host::Callback;

class HostCallback : public cvtest::StoreFixture {};

TEST_F(HostCallback, HandsOutTheHostsSessionAndAnAddressBookEachWithItsOwnReference) {
  ComPtr<Callback> cb(new Callback(nullptr, 0));
  IMAPISession* session = nullptr;
  IAddrBook* book = nullptr;
  // A failing call must leave both pointers null, so a caller can release whatever it finds there
  // without checking the result first.
  EXPECT_EQ(cb->GetSession(&session, &book), E_FAIL);  // no session yet
  EXPECT_EQ(session, nullptr);
  EXPECT_EQ(book, nullptr);

  cb->SetSession(ComPtr<IMAPISession>::Share(this->session()));
  ASSERT_EQ(cb->GetSession(&session, &book), S_OK);
  // The ComPtr takes over the reference that GetSession handed out, just as cb took over the new
  // Callback; Share is used where the fixture keeps its own.
  ComPtr<IMAPISession> got(session);
  ComPtr<IAddrBook> ab(book);
  EXPECT_EQ(got.get(), this->session());
  ASSERT_TRUE(ab);
  // Asking only for the session is allowed too.
  ASSERT_EQ(cb->GetSession(&session, nullptr), S_OK);
  ComPtr<IMAPISession> again(session);
  EXPECT_EQ(again.get(), this->session());
  // Dropping the callback here shows that the session in got does not depend on it: the table call
  // below still has to work.
  cb.reset();
  // The references handed out outlive the callback.
  ComPtr<IMAPITable> stores;
  EXPECT_EQ(got->GetMsgStoresTable(0, stores.put()), S_OK);
}

TEST_F(HostCallback, ReportsTheSelectionWithMapiBuffersAndTextsCutToTheCallersBuffers) {
  ComPtr<Callback> cb(new Callback(nullptr, 0));
  // Starting from 99 proves that the call writes the zero itself.
  ULONG count = 99;
  ASSERT_EQ(cb->GetSelectionCount(&count), S_OK);
  EXPECT_EQ(count, 0u);
  // The explicit length makes the entry id exactly three raw bytes, matching the cb_eid of 3
  // checked below.
  cb->SetSelection({{std::string("\x01\x02\x03", 3), MSGFLAG_READ, "IPM.Contact", "Jane Doe"},
                    {"", 0, "IPM.Task", ""}});
  ASSERT_EQ(cb->GetSelectionCount(&count), S_OK);
  EXPECT_EQ(count, 2u);

  ULONG cb_eid = 0, flags = 0;
  void* eid = nullptr;
  // Five bytes hold four characters and the terminator, so "Jane Doe" comes back as "Jane".
  char cls[64], subject[5];
  ASSERT_EQ(cb->GetSelectionItem(0, &cb_eid, &eid, &flags, cls, sizeof cls, subject, sizeof subject, 0), S_OK);
  // The entry id is allocated for the caller, and owned frees it at the end of the test; eid stays
  // usable as a plain pointer until the next call overwrites it.
  MapiBuffer<BYTE> owned(static_cast<BYTE*>(eid));
  ASSERT_EQ(cb_eid, 3u);
  EXPECT_EQ(std::memcmp(eid, "\x01\x02\x03", 3), 0);
  EXPECT_EQ(flags, static_cast<ULONG>(MSGFLAG_READ));
  EXPECT_STREQ(cls, "IPM.Contact");
  EXPECT_STREQ(subject, "Jane");  // cut to the buffer, terminated

  // Buffers the caller does not want are left alone.
  ASSERT_EQ(cb->GetSelectionItem(1, nullptr, nullptr, nullptr, cls, sizeof cls, nullptr, 0, 0), S_OK);
  EXPECT_STREQ(cls, "IPM.Task");
  // Index 2 is one past the two items. The call has to clear eid and cb_eid, since eid still holds
  // the buffer that belongs to owned and a caller freeing it again would free it twice.
  EXPECT_EQ(cb->GetSelectionItem(2, &cb_eid, &eid, &flags, cls, sizeof cls, subject, sizeof subject, 0),
            MAPI_E_NOT_FOUND);
  EXPECT_EQ(eid, nullptr);
  EXPECT_EQ(cb_eid, 0u);
}

TEST_F(HostCallback, YieldsTheStoreAndTheObjectShown) {
  ComPtr<Callback> cb(new Callback(nullptr, 0));
  IMsgStore* store = nullptr;
  IMAPIProp* object = nullptr;
  EXPECT_EQ(cb->GetObject(&store, &object), E_FAIL);
  auto contacts = env().Special(PR_IPM_CONTACT_ENTRYID);
  ASSERT_TRUE(contacts);
  // Share leaves the fixture and contacts with their own references, so both can still be compared
  // afterwards.
  cb->SetObject(ComPtr<IMsgStore>::Share(this->store()), ComPtr<IMAPIProp>::Share(contacts.get()));
  ASSERT_EQ(cb->GetObject(&store, &object), S_OK);
  ComPtr<IMsgStore> s(store);
  ComPtr<IMAPIProp> o(object);
  EXPECT_EQ(s.get(), this->store());
  EXPECT_EQ(o.get(), static_cast<IMAPIProp*>(contacts.get()));
}

}  // namespace
