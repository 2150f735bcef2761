#include "core/items/Unit_Distribution.h"

#include "core/mapi/Unit_Mapi.h"

namespace {

constexpr LONG kLidDistributionListName = 0x8053;
constexpr LONG kLidFileUnder = 0x8005;

}  // namespace

TLibOlDistribution::TLibOlDistribution() = default;

TLibOlDistribution::~TLibOlDistribution() {
  if (created_here_ && message_) message_->SaveChanges(KEEP_OPEN_READWRITE);
}

void TLibOlDistribution::CreateInFolder(IMAPIFolder* folder, ComPtr<IMessage>& message) {
  message_.reset();
  if (folder && SUCCEEDED(folder->CreateMessage(nullptr, 0, message_.put())) && message_) {
    PV flags{};
    flags.l = MSGFLAG_READ;
    set_prop(message_.get(), PR_MESSAGE_FLAGS, flags);
    PV message_class{};
    char ipm_distlist[] = "IPM.DistList";
    message_class.lpszA = ipm_distlist;
    set_prop(message_.get(), PR_MESSAGE_CLASS, message_class);
  } else {
    message_.reset();
  }
  message = message_;
}

void TLibOlDistribution::Attach(IMessage* message) {
  message_ = ComPtr<IMessage>::Share(message);
  created_here_ = false;
}

void TLibOlDistribution::SetDisplayName(const std::string& text) {
  PV value{};
  value.lpszA = const_cast<LPSTR>(text.c_str());
  for (ULONG tag : {PR_SUBJECT, PR_NORMALIZED_SUBJECT, PR_DISPLAY_NAME, PR_CONVERSATION_TOPIC})
    set_prop(message_.get(), tag, value);
  for (LONG lid : {kLidDistributionListName, kLidFileUnder})
    set_named_prop_id(message_.get(), PSETID_Address, lid, PT_STRING8, value);
  displayname_set_ = true;
}

std::string TLibOlDistribution::GetDisplayName() const {
  std::string text;
  get_string_prop(message_.get(), PR_SUBJECT, text);
  return text;
}

void TLibOlDistribution::SetCategories(const std::string& text) {
  if (!text.empty()) set_named_mv_string(message_.get(), "Keywords", text);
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
  if (!displayname_set_ && !GetDisplayName().empty()) {
    SetDisplayName("");
    result = true;
  }
  // Categories the server no longer sends are removed: the setter writes
  // nothing for an empty text, so the property itself is deleted here.
  if (!categories_set_ && !GetCategories().empty()) {
    ULONG tag = get_named_string_tag(message_.get(), "Keywords", PT_MV_STRING8);
    if (tag != PR_NULL) {
      SizedSPropTagArray(1, tags) = {1, {tag}};
      if (SUCCEEDED(message_->DeleteProps(reinterpret_cast<LPSPropTagArray>(&tags), nullptr))) result = true;
    }
    categories_set_ = true;
  }
  return result;
}

HRESULT TLibOlDistribution::Save() { return message_ ? message_->SaveChanges(KEEP_OPEN_READWRITE) : E_FAIL; }
