/*
 * Sends a block of changed distribution lists to the contacts path. SendBlock gives SendItemSets
 * two callbacks: one attaches a list to the message and fills its set through WriteFields, the
 * other logs whether the list is new or modified. WriteFields opens the members through the
 * sender's session and takes their names through MemberName. The answer comes back through the two
 * log overrides, which replace the default wording; the rest of the write-back is the inherited
 * one.
 */
#include "sync/Unit_messages_distr.h"

#include <algorithm>
#include <utility>

#include "core/Unit_debugging.h"
#include "core/items/Unit_Distribution.h"
#include "core/mapi/Unit_Mapi.h"

ThreadDistr::ThreadDistr(const std::vector<TEntryId>& list, TURLInfo info, std::string profile, int32_t start,
                         int32_t end)
    : TBlockSender(list, std::move(info), std::move(profile), start, end, nullptr) {}

std::string_view ThreadDistr::Tag() const { return TagContact; }

std::string ThreadDistr::MemberName(const std::string& display, const std::string& address) {
  // With display "Ann (abc)" and address "abc" the suffix is the six characters " (abc)", and
  // "Ann" is left. A display that is nothing but the suffix stays whole, so cutting never yields
  // an empty name.
  const std::string suffix = " (" + address + ")";
  if (display.size() > suffix.size() && display.ends_with(suffix))
    return display.substr(0, display.size() - suffix.size());
  return display;
}

void ThreadDistr::WriteFields(TLibOlDistribution& list, IMAPISession* session, TChangeBody& body) {
  const std::string name = list.GetDisplayName();
  if (!name.empty()) {
    body.Field("displayname", name);
    // The list's name doubles as its last name. An unnamed list sends an empty displayname and no
    // last_name at all.
    body.Field("last_name", name);
    debug_write("[ipm.contact] Sending distr item with title=\"" + name + "\"");
  } else {
    body.Field("displayname", name);
  }
  std::string categories = list.GetCategories();
  std::replace(categories.begin(), categories.end(), ';', ',');
  body.Field("categories", categories);
  std::vector<std::string> names, addresses, slots, object_ids;
  // A member whose contact does not open reads with the object id "0" and
  // travels without cv:id.
  list.GetMembers(session, names, addresses, slots, object_ids);
  if (names.empty()) {
    body.Raw("<cv:distributionlist/>");
    return;
  }
  std::string xml = "<cv:distributionlist>";
  // The four vectors run in parallel: index i is the same member in each.
  for (size_t i = 0; i < names.size(); ++i) {
    xml += "<cv:email";
    if (object_ids[i] != "0") xml += " cv:id=\"" + XmlEscape(object_ids[i]) + "\"";
    // Raw appends its text as it stands, so the values from the store are escaped here, while the
    // string is built.
    xml += " cv:displayname=\"" + XmlEscape(MemberName(names[i], addresses[i])) + "\" cv:emailfield=\"" +
           XmlEscape(slots[i]) + "\">" + XmlEscape(addresses[i]) + "</cv:email>";
  }
  xml += "</cv:distributionlist>";
  body.Raw(xml);
}

void ThreadDistr::SendBlock() {
  debug_write("[ipm.contact] -----------------");
  debug_write("[ipm.contact] Traversing Distribution.");
  SendItemSets(
      *this, kContactsChangePath, {"Preparing to send distr.", "Response distr."},
      [this](IMessage* item, TChangeBody& body) {
        TLibOlDistribution list;
        list.Attach(item);
        // Member contacts open through the sender's own session.
        WriteFields(list, Session.get(), body);
      },
      [](IMessage*, const TItemSet& ids, TChangeBody&) {
        debug_write(ids.ObjectId.empty() ? "[ipm.contact] This one was a new distr one."
                                         : "[ipm.contact] This one was a modified distr one.");
      });
}

void ThreadDistr::LogAccepted(const TChangeResponse& response) {
  debug_write("[ipm.contact] Response for distr " + std::to_string(response.Number) + " is 200.");
}

void ThreadDistr::LogRefused(const TChangeResponse& response, const std::string& status,
                             const std::string& description) {
  debug_write("[ipm.contact] Response for distr " + std::to_string(response.Number) + " is " + status + ":" +
              description);
}
