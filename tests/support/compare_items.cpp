/*
 * Compares contacts, distribution lists and tasks with their server objects by walking the field
 * tables of the item wrappers, so a field added to a table is compared without a change here.
 * FieldComparers installs these functions and the appointment comparison as hooks, each wrapped so
 * that the attachments are checked after the fields.
 */
#include "support/compare_items.h"

#include <algorithm>

#include "core/Unit_GLOBALVARIABLE.h"
#include "core/items/TLibOlContact.h"
#include "core/items/TLibOlTask.h"
#include "core/items/Unit_Distribution.h"
#include "support/compare_appointment.h"

namespace cvtest {

namespace {

// The server's category text as the store keeps it.
std::string LocalCategories(std::string text) {
  // "Work,Home" becomes "Work;Home"; without this, an item with two categories would differ in the
  // separator alone.
  std::replace(text.begin(), text.end(), ',', ';');
  return text;
}

// Captures a plain function pointer by value, so the hook may outlive this call. The attachment
// lines follow the field lines of the same item.
ItemComparer WithAttachments(void (*compare)(IMessage*, const ServerObject&, const ServerState&, const std::string&,
                                             std::vector<std::string>&)) {
  return [compare](IMessage* local, const ServerObject& server, const ServerState& state, const std::string& what,
                   std::vector<std::string>& diffs) {
    compare(local, server, state, what, diffs);
    for (auto& d : CompareAttachments(local, state, server.id)) diffs.push_back(std::move(d));
  };
}

}  // namespace

void CompareContact(IMessage* local, const ServerObject& o, const ServerState&, const std::string& what,
                    std::vector<std::string>& diffs) {
  TLibOlContact c;
  c.Attach(local);
  std::string text;
  for (const TContactField& f : ContactFields) {
    if (f.kind == TContactFieldKind::DefaultAddress) continue;
    c.GetField(f.id, text);
    const std::string expected = f.kind == TContactFieldKind::Categories ? LocalCategories(o.Field(f.name))
                                                                          : o.Field(f.name);
    CompareText(what, f.name, text, expected, diffs);
  }
}

void CompareList(IMessage* local, const ServerObject& o, const ServerState&, const std::string& what,
                 std::vector<std::string>& diffs) {
  TLibOlDistribution list;
  list.Attach(local);
  CompareText(what, "displayname", list.GetDisplayName(), o.Field("displayname"), diffs);
  CompareText(what, "categories", list.GetCategories(), LocalCategories(o.Field("categories")), diffs);
  std::vector<std::string> names, addresses, slots, ids;
  // Of the four lists filled here, the addresses alone are compared.
  list.GetMembers(MapiSession.get(), names, addresses, slots, ids);
  std::string local_members, server_members;
  // The ";" after every address, even an empty one, makes a different number of members visible.
  // Order counts as well.
  for (const std::string& a : addresses) local_members += a + ";";
  for (const ListMember& m : o.members) server_members += m.address + ";";
  CompareText(what, "members", local_members, server_members, diffs);
}

void CompareTask(IMessage* local, const ServerObject& o, const ServerState&, const std::string& what,
                 std::vector<std::string>& diffs) {
  TLibOlTask t;
  t.Attach(local);
  std::string text;
  for (const TTaskField& f : TaskFields) {
    if (f.kind == TTaskFieldKind::Participants) continue;
    t.GetField(f.id, text);
    std::string expected = f.kind == TTaskFieldKind::Categories ? LocalCategories(o.Field(f.name)) : o.Field(f.name);
    // No alarm on either side: the reminder is off ("0").
    if (f.kind == TTaskFieldKind::Alarm) {
      // Both sides are normalised, so a missing alarm matches "0" whichever side lacks it.
      if (expected.empty()) expected = "0";
      if (text.empty()) text = "0";
    }
    CompareText(what, f.name, text, expected, diffs);
  }
}

// ComparerScope can be neither copied nor moved, hence the pointers. The four kinds differ, so the
// order in which the scopes end does not matter among them.
FieldComparers::FieldComparers() {
  scopes_.push_back(std::make_unique<ComparerScope>(ObjectKind::Contact, WithAttachments(CompareContact)));
  scopes_.push_back(std::make_unique<ComparerScope>(ObjectKind::DistributionList, WithAttachments(CompareList)));
  scopes_.push_back(std::make_unique<ComparerScope>(ObjectKind::Task, WithAttachments(CompareTask)));
  scopes_.push_back(std::make_unique<ComparerScope>(ObjectKind::Appointment, WithAttachments(CompareAppointment)));
}

// Destroying scopes_ puts the earlier hooks back.
FieldComparers::~FieldComparers() = default;

}  // namespace cvtest
