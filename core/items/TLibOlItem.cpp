/*
 * Binds a wrapper to one message, created or attached, and lets created_here_ decide whether
 * destruction saves it.
 */
#include "core/items/TLibOlItem.h"

#include "core/items/ItemProperties.h"

TLibOlItem::~TLibOlItem() {
  // Unbound, attached or settled wrappers skip this save.
  if (created_here_ && message_) message_->SaveChanges(KEEP_OPEN_READWRITE);
}

HRESULT TLibOlItem::CreateInFolder(IMAPIFolder* folder, ComPtr<IMessage>& message) {
  const HRESULT hr = CreateItemMessage(folder, message_class_, message);
  message_ = message;
  return hr;
}

void TLibOlItem::Attach(IMessage* message) {
  message_ = ComPtr<IMessage>::Share(message);
  created_here_ = false;
}

void TLibOlItem::Discard() {
  message_.reset();
  created_here_ = false;
}
