/*
 * Lets COM callers use a TStream by passing each call to stream_ and translating its results:
 * negative values become failure codes, and short transfers become a status beside the actual
 * count. The position belongs to the TStream, so anyone else who uses that stream moves it for the
 * adapter too.
 */
#include "platform/mapi/streamadapter.h"

ComPtr<IStream> TStreamAdapter::Create(TStream& stream) { return ComPtr<IStream>(new TStreamAdapter(stream)); }

ULONG TStreamAdapter::AddRef() { return AddRefImpl(); }
ULONG TStreamAdapter::Release() { return ReleaseImpl(); }

HRESULT TStreamAdapter::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (riid != IID_IUnknown && riid != IID_IStream) return E_NOINTERFACE;
  *ppv = static_cast<IStream*>(this);
  // This reference belongs to the caller, who must release it.
  AddRef();
  return S_OK;
}

HRESULT TStreamAdapter::Read(void* pv, ULONG cb, ULONG* pcbRead) {
  if (pcbRead) *pcbRead = 0;
  if (!pv && cb) return STG_E_INVALIDPOINTER;
  const int64_t got = cb ? stream_.Read(pv, cb) : 0;
  // A negative result counts as 0 bytes. With 30 bytes left, a request for 100 gives 30 and
  // S_FALSE.
  const ULONG n = got > 0 ? static_cast<ULONG>(got) : 0;
  if (pcbRead) *pcbRead = n;
  return n < cb ? S_FALSE : S_OK;
}

HRESULT TStreamAdapter::Write(const void* pv, ULONG cb, ULONG* pcbWritten) {
  if (pcbWritten) *pcbWritten = 0;
  if (!pv && cb) return STG_E_INVALIDPOINTER;
  const int64_t put = cb ? stream_.Write(pv, cb) : 0;
  const ULONG n = put > 0 ? static_cast<ULONG>(put) : 0;
  if (pcbWritten) *pcbWritten = n;
  // Unlike a short read, a short write is an error, though *pcbWritten still tells how much was
  // taken.
  return n < cb ? STG_E_MEDIUMFULL : S_OK;
}

HRESULT TStreamAdapter::Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin, ULARGE_INTEGER* plibNewPosition) {
  TSeekOrigin origin;
  switch (dwOrigin) {
    case STREAM_SEEK_SET: origin = TSeekOrigin::Beginning; break;
    case STREAM_SEEK_CUR: origin = TSeekOrigin::Current; break;
    case STREAM_SEEK_END: origin = TSeekOrigin::End; break;
    default: return STG_E_INVALIDFUNCTION;
  }
  const int64_t pos = stream_.Seek(dlibMove.QuadPart, origin);
  // On failure *plibNewPosition is left untouched.
  if (pos < 0) return STG_E_INVALIDFUNCTION;
  if (plibNewPosition) plibNewPosition->QuadPart = static_cast<ULONGLONG>(pos);
  return S_OK;
}

// The flag is ignored: the zeroed struct has a null pwcsName, so the caller has no name to free.
HRESULT TStreamAdapter::Stat(STATSTG* pstatstg, DWORD) {
  if (!pstatstg) return STG_E_INVALIDPOINTER;
  *pstatstg = {};
  const int64_t size = stream_.Size();
  if (size < 0) return STG_E_INVALIDFUNCTION;
  pstatstg->cbSize.QuadPart = static_cast<ULONGLONG>(size);
  return S_OK;
}
