/*
 * Implements the IUnknown part of test advise sinks, leaving OnNotify to derived classes.
 */
#include "support/advise_sink.h"

namespace cvtest {

HRESULT AdviseSinkBase::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (riid != IID_IUnknown && riid != IID_IMAPIAdviseSink) return E_NOINTERFACE;
  *ppv = static_cast<IMAPIAdviseSink*>(this);
  // The returned pointer carries its own reference, which the caller must Release.
  AddRef();
  return S_OK;
}

ULONG AdviseSinkBase::AddRef() { return AddRefImpl(); }
ULONG AdviseSinkBase::Release() { return ReleaseImpl(); }

}  // namespace cvtest
