// The wrapper of one distribution list (a message of class "IPM.DistList" in
// a contacts folder): its name, its categories and its members, as text.
#pragma once

#include <string>
#include <vector>

#include "platform/mapi/mapi.h"

class TLibOlDistribution {
 public:
  // A wrapper with no message yet; it counts as having created its message.
  TLibOlDistribution();
  // Saves a message that this wrapper created (KEEP_OPEN_READWRITE), then
  // releases it.
  ~TLibOlDistribution();
  TLibOlDistribution(const TLibOlDistribution&) = delete;
  TLibOlDistribution& operator=(const TLibOlDistribution&) = delete;

  // Creates a message in the contacts folder, marks it read, gives it the
  // class "IPM.DistList", binds it and hands it back (null when it could not
  // be created). Nothing is saved here.
  void CreateInFolder(IMAPIFolder* folder, ComPtr<IMessage>& message);
  // Binds an existing list message; the wrapper then no longer saves it when
  // destroyed.
  void Attach(IMessage* message);
  ComPtr<IMessage> GetMessage() const { return message_; }

  // The same text to PR_SUBJECT, PR_NORMALIZED_SUBJECT, PR_DISPLAY_NAME,
  // PR_CONVERSATION_TOPIC and the list name and file-as properties.
  void SetDisplayName(const std::string& text);
  std::string GetDisplayName() const;
  // A non-empty text becomes the one value of `Keywords`, unsplit; an empty
  // text writes nothing.
  void SetCategories(const std::string& text);
  // The values of `Keywords` joined by "; ".
  std::string GetCategories() const;

  // The members as four parallel lists (see get_distlist_members); member
  // contacts are opened through `session`.
  void GetMembers(IMAPISession* session, std::vector<std::string>& names, std::vector<std::string>& addresses,
                  std::vector<std::string>& slots, std::vector<std::string>& object_ids) const;
  // Deletes both member properties; not saved.
  void ClearMembers();

  // Empties the fields that were not set since construction; true when it
  // removed something.
  bool ClearUnsetFields();
  // SaveChanges(KEEP_OPEN_READWRITE), once.
  HRESULT Save();

 private:
  ComPtr<IMessage> message_;
  bool created_here_ = true;
  bool displayname_set_ = false;
  bool categories_set_ = false;
};
