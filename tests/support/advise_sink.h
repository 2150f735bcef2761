// An advise sink for tests: derive and implement OnNotify.
#pragma once

#include "platform/mapi/mapix.h"

namespace cvtest {

class AdviseSinkBase : public RefCounted, public IMAPIAdviseSink {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override;
  ULONG Release() override;
};

}  // namespace cvtest
