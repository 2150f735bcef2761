#include "sync/ApplyTaskXml.h"

#include <algorithm>
#include <string>
#include <vector>

#include "core/TxmlParserMS.h"
#include "core/Unit_debugging.h"
#include "core/Unit_groupuser.h"
#include "core/number_text.h"
#include "core/items/TLibOlTask.h"
#include "platform/common/text.h"
#include "sync/FetchAnswer.h"
#include "sync/TAttachmentDownload.h"

namespace {

// An answer as the recipient table keeps it: "accept", "decline", else "none".
std::string TrackStatusText(const std::string& confirm) {
  std::string lower = cvplatform::AsciiLowerCase(confirm);
  return lower == "accept" || lower == "decline" ? lower : "none";
}

// The participants the answer lists, in the order the task keeps them: the
// users by address, then the groups by name. Users without an address are
// left out. `given` is the list for the setter (user ids as sent), `held`
// the same participants as the recipients will read back (by address).
void WantedParticipants(const TxmlNode& participants, std::vector<TTaskParticipant>& given,
                        std::vector<TTaskParticipant>& held) {
  TGroupUser cache;
  const std::string domain = cache.GetDomain();
  std::vector<std::pair<std::string, TTaskParticipant>> users;
  std::vector<TTaskParticipant> groups;
  for (const auto& child : participants.Children) {
    const std::string_view name = ServerFieldName(*child);
    if (name == "user") {
      std::string address = TLibOlTask::ParticipantAddress(cache, domain, child->Text);
      if (address.empty()) continue;
      users.push_back({address, {child->Text, TrackStatusText(child->GetAttribute("cv:confirm")), false}});
    } else if (name == "group" && !child->Text.empty()) {
      groups.push_back({child->Text, "none", true});
    }
  }
  std::stable_sort(users.begin(), users.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::stable_sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  for (auto& [address, p] : users) {
    held.push_back({address, p.confirm, false});
    given.push_back(std::move(p));
  }
  held.insert(held.end(), groups.begin(), groups.end());
  given.insert(given.end(), groups.begin(), groups.end());
}

// Compares the recipients with the answer's participants; rebuilds them when
// they differ. True when rebuilt.
bool ApplyParticipants(TLibOlTask& item, const TxmlNode& participants) {
  std::vector<TTaskParticipant> given, held;
  WantedParticipants(participants, given, held);
  // No participant to keep: the recipients are left to the clear pass.
  if (given.empty()) return false;
  if (item.GetParticipantList() == held) return false;
  item.SetParticipants(given);
  return true;
}

// The setter with the server's text; a text the setter refuses (no number
// of its kind) is logged and left out, and the rest of the task still
// applies (the clear pass then treats the field as not sent).
void SetServerValue(TLibOlTask& item, TTaskFieldId id, const std::string& value) {
  try {
    item.SetField(id, value);
  } catch (const EConvertError& e) {
    debug_write(std::string("[ipm.task] Value of ") + TaskFields[static_cast<size_t>(id)].name + " left out: " +
                e.what());
  }
}

}  // namespace

bool ApplyTaskXml(TLibOlTask& item, const TxmlNode& root, int index, const TAttachmentDownload& download) {
  debug_write("[ipm.task] --");
  const std::string href = FetchResponseHref(root, index);
  const TxmlNode& prop = FetchResponseProp(root, index);
  const TxmlNode* alarm = nullptr;
  std::string current;
  bool changed = false;
  auto apply_field = [&](std::string_view name, const TxmlNode& element) {
    if (name == "participants") {
      if (!element.Children.empty() && ApplyParticipants(item, element)) changed = true;
      return;
    }
    const TTaskField* field = FindTaskField(name);
    if (!field) return;
    if (field->id == TTaskFieldId::Alarm) {
      // The reminder is computed from the start date: it waits for the
      // other fields, wherever the answer puts it.
      if (!alarm) alarm = &element;
      return;
    }
    std::string value = FetchElementText(prop, element.Name);
    if (field->id == TTaskFieldId::Categories) value = CategoriesFromServer(std::move(value));
    if (field->id == TTaskFieldId::Title) debug_write("[ipm.task] Subject=\"" + value + "\"");
    item.GetField(field->id, current);
    if (current != value) changed = true;
    // Empty categories are not written: the clear pass removes the old ones.
    if (field->id == TTaskFieldId::Categories && value.empty()) return;
    SetServerValue(item, field->id, value);
  };
  if (WalkItemElements(item, prop, href, download, apply_field)) changed = true;
  if (alarm) {
    // No reminder reads back as "0".
    const std::string value = alarm->Text.empty() ? "0" : alarm->Text;
    item.GetAlarm(current);
    if (current != value) changed = true;
    SetServerValue(item, TTaskFieldId::Alarm, value);
  }
  if (item.ClearUnsetFields()) changed = true;
  if (!changed) return false;
  if (HRESULT hr = item.Save(KEEP_OPEN_READWRITE); FAILED(hr)) {
    debug_write("[ipm.task] Error on saving: " + std::to_string(hr));
    throw EResponseError("the task " + href + " could not be saved");
  }
  return true;
}
