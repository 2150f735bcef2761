// The wrapper of one distribution list (a message of class "IPM.DistList" in
// a contacts folder): its name, its categories and its members, as text.
#pragma once

#include <string>
#include <vector>

#include "core/items/TLibOlItem.h"
#include "platform/mapi/mapi.h"

// CreateInFolder makes messages of class "IPM.DistList". A message created
// here is saved (KEEP_OPEN_READWRITE) by the destructor, even after Save.
class TLibOlDistribution : public TLibOlItem {
 public:
  // A wrapper with no message yet; it counts as having created its message.
  TLibOlDistribution();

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
  bool displayname_set_ = false;
  bool categories_set_ = false;
};
