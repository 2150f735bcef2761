/*
 * Reads and writes the name, categories and members of one distribution-list message by handing
 * the held message to the shared item and MAPI helpers. Both setters raise a flag, and
 * ClearUnsetFields empties the name or the categories whose flag is still down, so it belongs
 * after the setters and before Save. The members have no flag and are changed by ClearMembers
 * alone.
 */
#include "core/items/Unit_Distribution.h"

#include "core/items/ItemProperties.h"
#include "core/mapi/Unit_Mapi.h"
#include "core/mapi/named_props.h"

using namespace NamedProps;

TLibOlDistribution::TLibOlDistribution() : TLibOlItem("IPM.DistList") {}

void TLibOlDistribution::SetDisplayName(const std::string& text) {
  WriteItemSubject(message_.get(), text);
  for (const TItemProp& prop : {TItemProp::Std(PR_DISPLAY_NAME), kDistributionListName, kFileUnder})
    WriteItemText(message_.get(), prop, text);
  displayname_set_ = true;
}

std::string TLibOlDistribution::GetDisplayName() const {
  return ReadItemText(message_.get(), TItemProp::Std(PR_SUBJECT)).value_or("");
}

void TLibOlDistribution::SetCategories(const std::string& text) {
  WriteItemCategories(message_.get(), text);
  categories_set_ = true;
}

std::string TLibOlDistribution::GetCategories() const { return get_keywords(message_.get()); }

void TLibOlDistribution::GetMembers(IMAPISession* session, std::vector<std::string>& names,
                                    std::vector<std::string>& addresses, std::vector<std::string>& slots,
                                    std::vector<std::string>& object_ids) const {
  get_distlist_members(session, message_.get(), names, addresses, slots, object_ids);
}

void TLibOlDistribution::ClearMembers() { clear_distlist_members(message_.get()); }

bool TLibOlDistribution::ClearUnsetFields() {
  bool result = false;
  // SetDisplayName raises the flag itself, so a second call finds nothing left to do.
  if (!displayname_set_ && !GetDisplayName().empty()) {
    SetDisplayName("");
    result = true;
  }
  // Categories the server no longer sends are removed: the setter writes
  // nothing for an empty text, so the property itself is deleted here.
  if (!categories_set_ && !GetCategories().empty()) {
    // Only a successful deletion counts as a change.
    if (SUCCEEDED(DeleteItemCategories(message_.get()))) result = true;
    categories_set_ = true;
  }
  return result;
}

HRESULT TLibOlDistribution::Save() { return message_ ? message_->SaveChanges(KEEP_OPEN_READWRITE) : E_FAIL; }
