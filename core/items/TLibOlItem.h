// TLibOlItem: the life cycle every item wrapper shares. A wrapper holds one
// message of the user's store: a new one it created in a folder, or an
// existing one it was attached to. A message it created counts as unsaved
// until the wrapper's own Save says otherwise, and is saved
// (KEEP_OPEN_READWRITE, once) when the wrapper is destroyed.
#pragma once

#include "platform/mapi/mapi.h"

class TLibOlItem {
 public:
  TLibOlItem(const TLibOlItem&) = delete;
  TLibOlItem& operator=(const TLibOlItem&) = delete;

  // Creates a new message of the wrapper's class in the folder, marks it
  // read (unsaved), wraps it and hands it out too. On failure the wrapper is
  // unbound and `message` is null; the result is CreateMessage's.
  HRESULT CreateInFolder(IMAPIFolder* folder, ComPtr<IMessage>& message);
  // Wraps an existing message; the destructor will not save it.
  void Attach(IMessage* message);
  // Lets go of the message without saving it: a new item whose pass failed
  // is not kept half written. The wrapper is unbound afterwards.
  void Discard();
  // True while the wrapper holds a message it created itself.
  bool IsNew() const { return created_here_; }
  // The wrapped message (a new reference); null while unbound.
  ComPtr<IMessage> GetMessage() const { return message_; }

 protected:
  // `message_class`: PR_MESSAGE_CLASS of the messages CreateInFolder makes;
  // a literal, kept by pointer.
  explicit TLibOlItem(const char* message_class) : message_class_(message_class) {}
  // Saves a message created here that still counts as unsaved, then releases
  // the message.
  ~TLibOlItem();

  ComPtr<IMessage> message_;
  // True until Attach; a wrapper whose Save settles the message clears it.
  bool created_here_ = true;

 private:
  const char* message_class_;
};
