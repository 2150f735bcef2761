// The advise sink registered on the whole watched store: it learns of the
// user's changes and queues changed items on MessageChangeQueue and modified
// user folders on FolderChangeQueue. It does no server work itself.
#pragma once

#include "platform/com/com.h"
#include "platform/mapi/mapi.h"

class TFolderAdviseSink final : public RefCounted, public IMAPIAdviseSink {
 public:
  // Created with one reference, held by the caller.
  TFolderAdviseSink() = default;

  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }

  // Handles every notification of the batch; always returns 0 and never
  // throws to the store.
  ULONG OnNotify(ULONG cNotif, LPNOTIFICATION lpNotifications) override;

  // The event mask of the registration: created, deleted, modified, moved.
  static constexpr ULONG kEventMask = fnevObjectCreated | fnevObjectDeleted | fnevObjectModified | fnevObjectMoved;

 private:
  ~TFolderAdviseSink() override = default;
  void Handle(const NOTIFICATION& notification);
};
