/*
 * Checks that a COM stream wrapped around a TMemoryStream reads, seeks and writes that same
 * stream. The steps build on one another, as each read or write moves the shared position.
 */
#include "platform/mapi/streamadapter.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(StreamAdapter, ReadsSeeksAndWritesTheUnderlyingStream) {
  TMemoryStream body("0123456789");
  ComPtr<IStream> stream = TStreamAdapter::Create(body);

  char buf[8] = {};
  ULONG got = 0;
  EXPECT_EQ(stream->Read(buf, 4, &got), S_OK);
  EXPECT_EQ(std::string(buf, got), "0123");
  EXPECT_EQ(stream->Read(buf, 8, &got), S_FALSE);  // fewer bytes were left
  EXPECT_EQ(std::string(buf, got), "456789");
  EXPECT_EQ(stream->Read(buf, 8, &got), S_FALSE);
  EXPECT_EQ(got, 0u);

  ULARGE_INTEGER pos;
  EXPECT_EQ(stream->Seek(LARGE_INTEGER{-3}, STREAM_SEEK_END, &pos), S_OK);
  // Three back from the end of ten bytes is position 7.
  EXPECT_EQ(pos.QuadPart, 7u);
  EXPECT_EQ(stream->Seek(LARGE_INTEGER{-1}, STREAM_SEEK_SET, &pos), STG_E_INVALIDFUNCTION);
  // 7 is not one of the three seek origins.
  EXPECT_EQ(stream->Seek(LARGE_INTEGER{0}, 7, &pos), STG_E_INVALIDFUNCTION);

  ULONG put = 0;
  // The caller may pass null when the new position is of no interest.
  EXPECT_EQ(stream->Seek(LARGE_INTEGER{0}, STREAM_SEEK_END, nullptr), S_OK);
  EXPECT_EQ(stream->Write("ab", 2, &put), S_OK);
  EXPECT_EQ(put, 2u);
  EXPECT_EQ(body.Data(), "0123456789ab");

  STATSTG stat;
  EXPECT_EQ(stream->Stat(&stat, STATFLAG_NONAME), S_OK);
  // Ten original bytes plus the two appended ones.
  EXPECT_EQ(stat.cbSize.QuadPart, 12u);
  EXPECT_EQ(stream.As<IUnknown>(IID_IUnknown).get(), static_cast<IUnknown*>(stream.get()));
}

}  // namespace
