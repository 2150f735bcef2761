// TStreamAdapter: a COM IStream over a TStream (a downloaded body held in a
// TMemoryStream), so that code written for IStream (an attachment created
// from downloaded data) reads it. The counterpart of TOleStream.
#pragma once

#include "platform/com/com.h"
#include "platform/common/streams.h"
#include "platform/mapi/mapix.h"

class TStreamAdapter final : public IStream, public RefCounted {
 public:
  // Does not own stream, which must outlive every reference to the adapter.
  static ComPtr<IStream> Create(TStream& stream);

  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override;
  ULONG Release() override;

  // Read gives S_FALSE when fewer bytes than asked were left.
  HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override;
  HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) override;
  HRESULT Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin, ULARGE_INTEGER* plibNewPosition) override;
  // A TStream has no size of its own to set, nor transactions: SetSize,
  // CopyTo and Revert are refused, Commit has nothing to do.
  HRESULT SetSize(ULARGE_INTEGER) override { return STG_E_INVALIDFUNCTION; }
  HRESULT CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override { return E_NOTIMPL; }
  HRESULT Commit(DWORD) override { return S_OK; }
  HRESULT Revert() override { return STG_E_INVALIDFUNCTION; }
  // Only the size is filled in.
  HRESULT Stat(STATSTG* pstatstg, DWORD grfStatFlag) override;

 private:
  explicit TStreamAdapter(TStream& stream) : stream_(stream) {}

  TStream& stream_;
};
