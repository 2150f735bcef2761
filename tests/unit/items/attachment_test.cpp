#include "core/items/TAttachment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/mapi/Unit_Mapi.h"
#include "platform/common/streams.h"
#include "platform/mapi/store_admin.h"
#include "platform/mapi/streamadapter.h"
#include "support/debug_lines.h"
#include "support/digest.h"
#include "support/store_fixture.h"

// The call succeeded; the failure message shows its result code.
#define ASSERT_OK(expr)                                                         \
  do {                                                                          \
    const HRESULT hr_ = (expr);                                                 \
    ASSERT_TRUE(SUCCEEDED(hr_)) << #expr << " = 0x" << std::hex << static_cast<uint32_t>(hr_); \
  } while (0)

namespace {

using cvtest::ReadLong;
using cvtest::ReadStr;

using Bytes = std::vector<uint8_t>;

Bytes BytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// "f<i>": the file name of the i-th attachment of a table of cases.
std::string FileName(size_t i) { return std::string("f").append(std::to_string(i)); }

using cvtest::OpenSslMd5;

Bytes RandomBytes(size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes data(size);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  return data;
}

// A download as the HTTP client leaves it, seen as a COM stream.
struct Download {
  explicit Download(const Bytes& data) : body(std::string(data.begin(), data.end())) {}
  TMemoryStream body;
  ComPtr<IStream> stream = TStreamAdapter::Create(body);
};

// A stream that cannot be positioned, so that it cannot be read from its start.
class UnseekableStream final : public TStream {
 public:
  int64_t Read(void*, int64_t) override { return 0; }
  int64_t Write(const void*, int64_t) override { return 0; }
  int64_t Seek(int64_t, TSeekOrigin) override { return -1; }
};

// Everything left to read in the stream.
Bytes ReadAll(IStream* stream) {
  Bytes out;
  uint8_t buf[65536];
  ULONG got = 0;
  while (SUCCEEDED(stream->Read(buf, sizeof buf, &got)) && got > 0) out.insert(out.end(), buf, buf + got);
  return out;
}

std::string NamedString(IMAPIProp* obj, const char* name) {
  std::string text;
  get_named_string(obj, name, text);
  return text;
}

class AttachmentTest : public cvtest::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    folder_ = env().Special(PR_IPM_TASK_ENTRYID);
    ASSERT_TRUE(folder_);
  }

  ComPtr<IMessage> NewItem(const std::string& subject = "item") {
    auto item = cvtest::CreateSavedMessage(folder_.get(), subject);
    EXPECT_TRUE(item);
    return item;
  }

  // The item opened afresh from the store, as a later pass would see it.
  ComPtr<IMessage> Reopen(IMessage* item) { return env().OpenMessage(cvtest::EntryIdOf(item)); }

  // A file attachment, saved into the item (the item itself is not saved).
  static void AddFile(IMessage* item, const std::string& file_name, const Bytes& data, ULONG method = ATTACH_BY_VALUE) {
    ComPtr<IAttach> attach;
    ULONG num = 0;
    ASSERT_OK(item->CreateAttach(nullptr, 0, &num, attach.put()));
    ASSERT_OK(cvtest::PutLong(attach.get(), PR_ATTACH_METHOD, static_cast<LONG>(method)));
    ASSERT_OK(cvtest::PutStr(attach.get(), PR_ATTACH_LONG_FILENAME, file_name));
    ComPtr<IStream> stream;
    ASSERT_OK(attach->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, STGM_READWRITE | STGM_CREATE,
                                                  MAPI_CREATE | MAPI_MODIFY,
                                                  reinterpret_cast<LPUNKNOWN*>(stream.put())));
    if (!data.empty()) {
      ULONG written = 0;
      ASSERT_OK(stream->Write(data.data(), static_cast<ULONG>(data.size()), &written));
    }
    ASSERT_OK(stream->Commit(STGC_DEFAULT));
    stream.reset();
    ASSERT_OK(attach->SaveChanges(KEEP_OPEN_READWRITE));
  }

  // An embedded message; as_exception gives it the marks of a modified
  // occurrence of a recurring appointment (hidden, exception flag).
  static void AddEmbedded(IMessage* item, bool as_exception) {
    ComPtr<IAttach> attach;
    ULONG num = 0;
    ASSERT_OK(item->CreateAttach(nullptr, 0, &num, attach.put()));
    ASSERT_OK(cvtest::PutLong(attach.get(), PR_ATTACH_METHOD, ATTACH_EMBEDDED_MSG));
    if (as_exception) {
      SPropValue hidden{};
      hidden.ulPropTag = PR_ATTACHMENT_HIDDEN;
      hidden.Value.b = 1;
      ASSERT_OK(HrSetOneProp(attach.get(), &hidden));
      ASSERT_OK(cvtest::PutLong(attach.get(), PR_ATTACHMENT_FLAGS, 2));
      ASSERT_OK(cvtest::PutLong(attach.get(), PR_RENDERING_POSITION, -1));
    }
    ComPtr<IMessage> embedded;
    ASSERT_OK(attach->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, MAPI_CREATE | MAPI_MODIFY,
                                                  reinterpret_cast<LPUNKNOWN*>(embedded.put())));
    ASSERT_OK(cvtest::PutStr(embedded.get(), PR_SUBJECT, as_exception ? "occurrence" : "inner"));
    ASSERT_OK(embedded->SaveChanges(KEEP_OPEN_READWRITE));
    ASSERT_OK(attach->SaveChanges(KEEP_OPEN_READWRITE));
  }

  ComPtr<IMAPIFolder> folder_;
};

// ---------------------------------------------------------------------------
// Listing

TEST_F(AttachmentTest, ListsOnlyAttachmentsByValue) {
  auto item = NewItem();
  AddEmbedded(item.get(), false);
  AddFile(item.get(), "first.txt", BytesOf("one"));
  AddEmbedded(item.get(), true);
  AddFile(item.get(), "linked.txt", BytesOf("elsewhere"), ATTACH_BY_REFERENCE);
  AddFile(item.get(), "second.bin", BytesOf("twenty bytes of data"));
  ASSERT_OK(item->SaveChanges(KEEP_OPEN_READWRITE));

  TAttachment att;
  att.Open(item.get());
  ASSERT_TRUE(att.HasAttachments());
  ASSERT_EQ(att.GetCount(), 2);
  EXPECT_EQ(att.GetFileName(0), "first.txt");
  EXPECT_EQ(att.GetFileName(1), "second.bin");
  // Rows follow the table's order; each opens the attachment it names.
  ASSERT_OK(att.OpenAttachment(1));
  EXPECT_EQ(att.GetSize(1), ReadLong(att.GetAttach().get(), PR_ATTACH_SIZE).value_or(-1));
  EXPECT_GT(att.GetSize(1), 0);
  EXPECT_EQ(att.GetDataSize(), 20);
  EXPECT_EQ(ReadAll(att.GetDataStream().get()), BytesOf("twenty bytes of data"));
}

TEST_F(AttachmentTest, ItemWithoutFileAttachmentsHasNoRows) {
  auto plain = NewItem("plain");
  auto embedded_only = NewItem("embedded only");
  AddEmbedded(embedded_only.get(), true);
  ASSERT_OK(embedded_only->SaveChanges(KEEP_OPEN_READWRITE));

  TAttachment att;
  att.Open(plain.get());
  EXPECT_FALSE(att.HasAttachments());
  EXPECT_EQ(att.GetCount(), 0);
  EXPECT_EQ(att.GetFileName(0), "");
  EXPECT_EQ(att.GetSize(0), 0);
  EXPECT_FALSE(SUCCEEDED(att.OpenAttachment(0)));
  EXPECT_FALSE(att.UpdateChecksum());

  att.Open(embedded_only.get());
  EXPECT_TRUE(att.HasAttachments());
  EXPECT_EQ(att.GetCount(), 0);
}

TEST_F(AttachmentTest, DigestsOfDataAsUpperCaseHex) {
  const std::pair<Bytes, std::string> cases[] = {
      {{}, "D41D8CD98F00B204E9800998ECF8427E"},
      {BytesOf("abc"), "900150983CD24FB0D6963F7D28E17F72"},
      {BytesOf("abc"), "900150983CD24FB0D6963F7D28E17F72"},  // same data, same digest
      {RandomBytes(8193, 7), OpenSslMd5(RandomBytes(8193, 7))},
  };
  auto item = NewItem();
  for (size_t i = 0; i < std::size(cases); ++i) AddFile(item.get(), FileName(i), cases[i].first);

  TAttachment att;
  att.Open(item.get());
  ASSERT_EQ(att.GetCount(), static_cast<int>(std::size(cases)));
  for (int i = 0; i < att.GetCount(); ++i) {
    SCOPED_TRACE(att.GetFileName(i));
    ASSERT_OK(att.OpenAttachment(i));
    EXPECT_EQ(att.GetMd5Hex(), cases[i].second);
    EXPECT_EQ(att.GetDataSize(), static_cast<int64_t>(cases[i].first.size()));
  }
}

// Several megabytes go through 64-bit lengths in pieces both ways: written
// from a download, read back and digested like OpenSSL does.
TEST_F(AttachmentTest, LargeAttachmentIsStreamedAndDigestedInFull) {
  const Bytes data = RandomBytes((5u << 20) + 4321, 42);
  auto item = NewItem();
  TAttachment att;
  att.Open(item.get());
  ASSERT_OK(att.CreateFromStream("big.bin", "77", "1700000000000", Download(data).stream.get()));
  ASSERT_OK(item->SaveChanges(KEEP_OPEN_READWRITE));

  TAttachment again;
  again.Open(Reopen(item.get()).get());
  ASSERT_EQ(again.GetCount(), 1);
  ASSERT_OK(again.OpenAttachment(0));
  EXPECT_EQ(again.GetDataSize(), static_cast<int64_t>(data.size()));
  EXPECT_EQ(again.GetMd5Hex(), OpenSslMd5(data));
  EXPECT_TRUE(ReadAll(again.GetDataStream().get()) == data);
}

// ---------------------------------------------------------------------------
// Change detection

TEST_F(AttachmentTest, UpdateChecksumReportsEachChangeOnce) {
  auto item = NewItem();
  AddFile(item.get(), "notes.txt", BytesOf("version one"));
  ASSERT_OK(item->SaveChanges(KEEP_OPEN_READWRITE));

  {  // Never tested: changed; the digest is stored at once.
    TAttachment att;
    att.Open(item.get());
    ASSERT_OK(att.OpenAttachment(0));
    EXPECT_TRUE(att.UpdateChecksum());
    EXPECT_EQ(NamedString(att.GetAttach().get(), "md5sum"), att.GetMd5Hex());
    EXPECT_FALSE(att.UpdateChecksum());
  }
  ASSERT_OK(item->SaveChanges(KEEP_OPEN_READWRITE));

  auto later = Reopen(item.get());
  TAttachment att;
  att.Open(later.get());
  ASSERT_OK(att.OpenAttachment(0));
  EXPECT_FALSE(att.UpdateChecksum());

  // One byte changes.
  auto stream = att.GetDataStream();
  LARGE_INTEGER at{3};
  ASSERT_OK(stream->Seek(at, STREAM_SEEK_SET, nullptr));
  ASSERT_OK(stream->Write("S", 1, nullptr));
  ASSERT_OK(stream->Commit(STGC_DEFAULT));
  ASSERT_OK(att.GetAttach()->SaveChanges(KEEP_OPEN_READWRITE));

  ASSERT_OK(att.OpenAttachment(0));
  EXPECT_EQ(att.GetMd5Hex(), OpenSslMd5(BytesOf("verSion one")));
  EXPECT_TRUE(att.UpdateChecksum());
  ASSERT_OK(att.OpenAttachment(0));
  EXPECT_FALSE(att.UpdateChecksum());
}

// An attachment that refuses the write (here: saved read-only by another
// hand after it was opened) keeps its change: UpdateChecksum says false and
// logs why, the stored digest stays as it was, and the next check sees the
// change again.
TEST_F(AttachmentTest, UpdateChecksumThatCannotStoreTheDigestReportsNoSuccess) {
  auto item = NewItem();
  AddFile(item.get(), "notes.txt", BytesOf("version one"));
  ASSERT_OK(item->SaveChanges(KEEP_OPEN_READWRITE));

  cvtest::DebugLines log;
  TAttachment att;
  att.Open(item.get());
  ASSERT_OK(att.OpenAttachment(0));
  ASSERT_TRUE(att.DataChanged());
  ASSERT_OK(att.GetAttach()->SaveChanges(KEEP_OPEN_READONLY));
  EXPECT_FALSE(att.UpdateChecksum());
  EXPECT_EQ(NamedString(att.GetAttach().get(), "md5sum"), "");
  const auto lines = log.Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("The digest of an attachment could not be stored: ")) << lines[0];

  ASSERT_OK(att.OpenAttachment(0));
  EXPECT_TRUE(att.UpdateChecksum());
  EXPECT_EQ(NamedString(att.GetAttach().get(), "md5sum"), att.GetMd5Hex());
}

TEST_F(AttachmentTest, DataChangedComparesWithoutStoringTheDigest) {
  auto item = NewItem();
  AddFile(item.get(), "notes.txt", BytesOf("version one"));
  ASSERT_OK(item->SaveChanges(KEEP_OPEN_READWRITE));
  TAttachment att;
  att.Open(item.get());
  ASSERT_OK(att.OpenAttachment(0));
  // Asked twice, changed twice: a failed upload is seen again.
  EXPECT_TRUE(att.DataChanged());
  EXPECT_TRUE(att.DataChanged());
  EXPECT_EQ(NamedString(att.GetAttach().get(), "md5sum"), "");
  EXPECT_TRUE(att.UpdateChecksum());
  EXPECT_FALSE(att.DataChanged());
}

// A row whose attachment vanished after the snapshot, or that has no data
// to read, must not leave the previous attachment current nor count as
// changed: the sender would otherwise upload wrong or empty data.
TEST_F(AttachmentTest, FailedOpenLeavesNoStaleStateAndNothingToSend) {
  auto item = NewItem();
  AddFile(item.get(), "kept.txt", BytesOf("kept"));
  AddFile(item.get(), "gone.txt", BytesOf("gone"));
  {  // An attachment by value, once sent, that has no data property now.
    ComPtr<IAttach> attach;
    ULONG num = 0;
    ASSERT_OK(item->CreateAttach(nullptr, 0, &num, attach.put()));
    ASSERT_OK(cvtest::PutLong(attach.get(), PR_ATTACH_METHOD, ATTACH_BY_VALUE));
    ASSERT_OK(cvtest::PutStr(attach.get(), PR_ATTACH_LONG_FILENAME, "nodata.txt"));
    ASSERT_OK(set_named_string(attach.get(), "object_id", "31"));
    ASSERT_OK(set_named_string(attach.get(), "md5sum", "900150983CD24FB0D6963F7D28E17F72"));
    ASSERT_OK(attach->SaveChanges(KEEP_OPEN_READWRITE));
  }
  ASSERT_OK(item->SaveChanges(KEEP_OPEN_READWRITE));

  TAttachment att;
  att.Open(item.get());
  ASSERT_EQ(att.GetCount(), 3);
  ASSERT_OK(att.OpenAttachment(1));
  const LONG num = ReadLong(att.GetAttach().get(), PR_ATTACH_NUM).value_or(-1);
  ASSERT_OK(att.OpenAttachment(0));
  ASSERT_OK(item->DeleteAttach(static_cast<ULONG>(num), 0, nullptr, 0));

  struct Case {
    int row;
    bool attach_current;
    std::string object_id;
  };
  for (const Case& c : {Case{1, false, ""}, Case{2, true, "31"}, Case{7, false, ""}}) {
    SCOPED_TRACE(c.row);
    ASSERT_OK(att.OpenAttachment(0));  // a good current attachment first
    ASSERT_TRUE(att.GetDataStream());
    EXPECT_FALSE(SUCCEEDED(att.OpenAttachment(c.row)));
    EXPECT_EQ(static_cast<bool>(att.GetAttach()), c.attach_current);
    EXPECT_FALSE(att.GetDataStream());
    EXPECT_EQ(att.GetDataSize(), 0);
    EXPECT_EQ(att.GetMd5Hex(), "");
    EXPECT_EQ(att.GetObjectId(), c.object_id);
    EXPECT_FALSE(att.UpdateChecksum());
  }
}

// Data up to the limit are kept as they are digested, larger ones are not;
// a read that fails on the way keeps nothing.
TEST_F(AttachmentTest, KeptDataAreTheDigestedDataUpToTheLimit) {
  constexpr auto kLimit = static_cast<size_t>(TAttachment::kKeptDataLimit);
  const Bytes cases[] = {BytesOf("abc"), RandomBytes(kLimit, 3), RandomBytes(kLimit + 1, 4)};
  auto item = NewItem();
  for (size_t i = 0; i < std::size(cases); ++i) AddFile(item.get(), FileName(i), cases[i]);
  ASSERT_OK(item->SaveChanges(KEEP_OPEN_READWRITE));

  TAttachment att;
  att.Open(Reopen(item.get()).get());
  ASSERT_EQ(att.GetCount(), 3);
  TMemoryStream keep;
  for (int i = 0; i < att.GetCount(); ++i) {
    SCOPED_TRACE(i);
    const Bytes& data = cases[i];
    ASSERT_OK(att.OpenAttachment(i, &keep));
    EXPECT_EQ(att.GetMd5Hex(), OpenSslMd5(data));
    TStream* kept = att.GetKeptData();
    if (data.size() > kLimit) {
      EXPECT_EQ(kept, nullptr);
      EXPECT_EQ(keep.Size(), 0);
      EXPECT_TRUE(ReadAll(att.GetDataStream().get()) == data);  // still at the start
      continue;
    }
    ASSERT_EQ(kept, &keep);
    EXPECT_EQ(kept->Position(), 0);
    EXPECT_TRUE(keep.Memory() == std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  }

  ASSERT_OK(att.OpenAttachment(1, &keep));
  cvplatform::mapi::SetContentReadFault(kLimit / 2);
  EXPECT_FALSE(SUCCEEDED(att.OpenAttachment(1, &keep)));
  cvplatform::mapi::SetContentReadFault(std::nullopt);
  EXPECT_EQ(att.GetKeptData(), nullptr);
  EXPECT_EQ(keep.Size(), 0);
  EXPECT_EQ(att.GetMd5Hex(), "");
}

// Data read ahead through another object: taken in order while their total
// fits the limit (larger ones are not read at all), and used in place of the
// store's only for the attachment of the same number and data length.
TEST_F(AttachmentTest, DataReadAheadStandInForTheStoresWhileTheyFit) {
  constexpr auto kLimit = static_cast<size_t>(TAttachment::kKeptDataLimit);
  const Bytes cases[] = {RandomBytes(kLimit + 1, 1), RandomBytes(kLimit / 4, 2), RandomBytes(kLimit / 2, 3),
                         RandomBytes(kLimit / 2, 4), BytesOf("abc")};
  auto item = NewItem();
  for (size_t i = 0; i < std::size(cases); ++i) AddFile(item.get(), FileName(i), cases[i]);
  ASSERT_OK(item->SaveChanges(KEEP_OPEN_READWRITE));
  ComPtr<IMessage> opened = Reopen(item.get());

  std::vector<TAttachment::TReadAhead> ahead;
  {
    TAttachment reader;
    reader.Open(opened.get());
    ahead = reader.ReadAhead();
    EXPECT_FALSE(reader.GetAttach());
  }
  // The first is too large; the fourth no longer fits beside the two before.
  ASSERT_EQ(ahead.size(), 3u);
  const size_t taken[] = {1, 2, 4};
  for (size_t i = 0; i < ahead.size(); ++i) {
    SCOPED_TRACE(i);
    const Bytes& data = cases[taken[i]];
    EXPECT_EQ(ahead[i].Size, static_cast<int64_t>(data.size()));
    EXPECT_EQ(ahead[i].Md5Hex, OpenSslMd5(data));
    EXPECT_TRUE(ahead[i].Data.Memory() == std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  }

  // The read of "abc" now comes first and carries the number of the first
  // read: its length differs, so it stands for neither. "abc" itself is then
  // read from the store, as is the attachment that did not fit.
  ahead[2].Number = ahead[0].Number;
  std::swap(ahead[0], ahead[2]);
  TAttachment att;
  att.Open(opened.get());
  att.UseReadAhead(std::move(ahead));
  TMemoryStream keep;
  for (int i = 0; i < att.GetCount(); ++i) {
    SCOPED_TRACE(i);
    const Bytes& data = cases[i];
    ASSERT_OK(att.OpenAttachment(i, &keep));
    EXPECT_EQ(att.GetMd5Hex(), OpenSslMd5(data));
    EXPECT_EQ(att.GetDataSize(), static_cast<int64_t>(data.size()));
    TStream* kept = att.GetKeptData();
    ASSERT_EQ(kept != nullptr, data.size() <= kLimit);
    if (!kept) continue;
    EXPECT_EQ(kept == &keep, i == 3 || i == 4);  // read from the store into keep
    const std::string_view expected(reinterpret_cast<const char*>(data.data()), data.size());
    std::string got(data.size(), '\0');
    EXPECT_EQ(kept->Read(got.data(), static_cast<int64_t>(got.size())), static_cast<int64_t>(got.size()));
    EXPECT_EQ(got, expected);
    EXPECT_TRUE(ReadAll(att.GetDataStream().get()) == data);  // the stream still at the start
  }
}

// ---------------------------------------------------------------------------
// Server ids, stamps and downloads

TEST_F(AttachmentTest, ObjectIdAndStampAreWrittenWithoutSaving) {
  auto item = NewItem();
  AddFile(item.get(), "a.txt", BytesOf("a"));
  ASSERT_OK(item->SaveChanges(KEEP_OPEN_READWRITE));

  TAttachment att;
  att.Open(item.get());
  EXPECT_EQ(att.SetObjectId("12"), MAPI_E_INVALID_OBJECT);  // no current attachment yet
  ASSERT_OK(att.OpenAttachment(0));
  EXPECT_EQ(att.GetObjectId(), "");
  ASSERT_OK(att.SetObjectId("12"));
  ASSERT_OK(att.SetLastModTime("1700000000000"));
  EXPECT_EQ(att.GetObjectId(), "12");
  EXPECT_EQ(NamedString(att.GetAttach().get(), "lastmodtime"), "1700000000000");

  // Not saved: a new open of the attachment does not see them.
  ASSERT_OK(att.OpenAttachment(0));
  EXPECT_EQ(att.GetObjectId(), "");
}

TEST_F(AttachmentTest, CreatedAttachmentIsVisibleBeforeTheItemIsSavedAndGoneWhenItIsNot) {
  auto item = NewItem();
  const std::vector<uint8_t> entry_id = cvtest::EntryIdOf(item.get());
  {
    TAttachment att;
    att.Open(item.get());
    EXPECT_FALSE(att.HasAttachments());
    ASSERT_OK(att.CreateFromStream("Report 2024.pdf", "4711", "1700000000000",
                                                  Download(BytesOf("%PDF-1.4 body")).stream.get()));
    EXPECT_EQ(att.GetCount(), 0);  // the snapshot does not change

    TAttachment seen;
    seen.Open(item.get());
    ASSERT_TRUE(seen.HasAttachments());
    ASSERT_EQ(seen.GetCount(), 1);
    EXPECT_EQ(seen.GetFileName(0), "");  // a display name, but no file name
    ASSERT_OK(seen.OpenAttachment(0));
    auto attach = seen.GetAttach();
    EXPECT_EQ(ReadStr(attach.get(), PR_DISPLAY_NAME), "Report 2024.pdf");
    EXPECT_EQ(ReadLong(attach.get(), PR_ATTACH_METHOD), static_cast<LONG>(ATTACH_BY_VALUE));
    EXPECT_EQ(ReadLong(attach.get(), PR_RENDERING_POSITION), -1);
    EXPECT_EQ(seen.GetObjectId(), "4711");
    EXPECT_EQ(NamedString(attach.get(), "lastmodtime"), "1700000000000");
    EXPECT_EQ(ReadAll(seen.GetDataStream().get()), BytesOf("%PDF-1.4 body"));
    // Downloaded data is what the server holds: not a change to send back.
    EXPECT_FALSE(seen.UpdateChecksum());
  }
  item.reset();  // released unsaved

  auto reopened = env().OpenMessage(entry_id);
  ASSERT_TRUE(reopened);
  TAttachment att;
  att.Open(reopened.get());
  EXPECT_FALSE(att.HasAttachments());
  EXPECT_EQ(att.GetCount(), 0);
}

// Data that cannot be read must not leave a half-made attachment that carries
// the server's id: it would count as present and never be fetched again.
TEST_F(AttachmentTest, UnreadableDownloadLeavesTheItemWithoutTheAttachment) {
  auto item = NewItem();
  AddFile(item.get(), "existing.txt", BytesOf("existing"));

  UnseekableStream unreadable;
  TAttachment att;
  att.Open(item.get());
  EXPECT_FALSE(SUCCEEDED(att.CreateFromStream("broken.bin", "5", "1", TStreamAdapter::Create(unreadable).get())));
  ASSERT_OK(item->SaveChanges(KEEP_OPEN_READWRITE));

  TAttachment after;
  after.Open(Reopen(item.get()).get());
  ASSERT_EQ(after.GetCount(), 1);
  EXPECT_EQ(after.GetFileName(0), "existing.txt");
}

}  // namespace
