/*
 * Makes field maps for numbered contacts and writes contacts and appointments directly through the
 * item wrappers. Both writers take the same path: bind the wrapper to an existing or newly created
 * message, set the fields, clear what was left unset, save once, and attach the wrapper again
 * before the message is handed out. An empty pointer means that the item could not be created or
 * saved.
 */
#include "support/fair_floor.h"

#include "core/items/TLibOlAppointment.h"
#include "core/items/TLibOlContact.h"
#include "core/mapi/Unit_Mapi.h"
#include "core/mapi/named_props.h"
#include "sync/FetchAnswer.h"

namespace cvtest {

FieldMap FullContactFields(int i) {
  const std::string n = std::to_string(i);
  FieldMap fields;
  for (const TContactField& f : ContactFields) {
    std::string value;
    switch (f.kind) {
      case TContactFieldKind::Date:
        // One day (86400000 ms) later per contact, starting over after 10000 contacts: contact 7
        // gets 315532800000 + 7 * 86400000 = 316137600000.
        value = std::to_string(315532800000LL + static_cast<int64_t>(i % 10000) * 86400000LL);
        break;
      case TContactFieldKind::Email: value = "given" + n + "." + f.name + "@example.org"; break;
      // Cycles through 1, 2 and 3: contact 7 gets 7 % 3 + 1 = 2.
      case TContactFieldKind::DefaultAddress: value = std::to_string(i % 3 + 1); break;
      case TContactFieldKind::Categories: value = "Business,Friends"; break;
      case TContactFieldKind::WebPage: value = "https://www.example.org/people/" + n; break;
      default: value = std::string(f.name) + " of contact " + n; break;
    }
    fields[f.name] = value;
  }
  // Set after the loop, so these values replace whatever it gave the same names.
  fields["first_name"] = "Given" + n;
  fields["last_name"] = "Family" + n;
  fields["displayname"] = "Given" + n + " Family" + n;
  fields["note"] = "A note of a typical length about contact number " + n + ", written by hand some time ago.";
  return fields;
}

namespace {

// Binds the wrapper to existing, or to a new item with the objectid; false
// when it cannot be created.
template <class Wrapper>
bool Bind(Wrapper& item, IMAPIFolder* folder, const std::string& objectid, IMessage* existing,
          ComPtr<IMessage>& message) {
  // An existing item keeps the objectid it has; the argument is used only for a new one.
  if (existing) {
    item.Attach(existing);
    message = ComPtr<IMessage>::Share(existing);
    return true;
  }
  if (FAILED(item.CreateInFolder(folder, message)) || !message) return false;
  set_named_string(message.get(), NamedProps::kObjectId, objectid);
  return true;
}

}  // namespace

ComPtr<IMessage> FloorContact(IMAPISession* session, IMAPIFolder* folder, const std::string& objectid,
                              const FieldMap& fields, IMessage* existing) {
  TLibOlContact contact(session);
  ComPtr<IMessage> message;
  if (!Bind(contact, folder, objectid, existing, message)) return {};
  // Points at values inside fields, by slot; null for an address the map does not hold.
  const std::string* emails[3] = {};
  for (const auto& [name, value] : fields) {
    // Names the engine does not map are skipped without failing the contact.
    const TContactField* field = FindContactField(name);
    if (!field) continue;
    if (field->id == TContactFieldId::Categories) {
      contact.SetField(field->id, CategoriesFromServer(value));
      continue;
    }
    // The slot is the distance of the id from Email1, so the three e-mail ids must stay
    // consecutive for the index to remain within 0 to 2.
    if (field->kind == TContactFieldKind::Email)
      emails[static_cast<size_t>(field->id) - static_cast<size_t>(TContactFieldId::Email1)] = &value;
    contact.SetField(field->id, value);
  }
  // Has to follow the loop, which is what marks the fields as set.
  contact.ClearUnsetFields();
  contact.ComposeSubject();
  // The e-mail slots' display names carry the subject just composed.
  if (emails[0]) contact.SetEmail1(*emails[0]);
  if (emails[1]) contact.SetEmail2(*emails[1]);
  if (emails[2]) contact.SetEmail3(*emails[2]);
  contact.ComposeFileAs();
  contact.UpdateEmailList();
  const bool saved = SUCCEEDED(contact.Save(KEEP_OPEN_READWRITE));
  contact.Attach(message.get());  // saved once: no closing save
  return saved ? message : ComPtr<IMessage>();
}

ComPtr<IMessage> FloorAppointment(IMAPISession* session, IMAPIFolder* folder, const std::string& objectid,
                                  const FieldMap& fields, IMessage* existing) {
  // An empty value counts as a missing one, so its setter is not called and the field is left to
  // the clear pass.
  auto field = [&](const char* name) -> const std::string* {
    auto it = fields.find(name);
    return it == fields.end() || it->second.empty() ? nullptr : &it->second;
  };
  TLibOlAppointment a(session);
  ComPtr<IMessage> message;
  if (!Bind(a, folder, objectid, existing, message)) return {};
  // Stays null for an existing item, which skips both recurrence blocks below and so leaves its
  // pattern alone.
  const std::string* kind = existing ? nullptr : field("recurrence_type");
  if (kind) {
    if (field("days")) a.SetNthPattern();
    a.CreateRecurrence(*kind);
    if (const std::string* v = field("days")) a.SetDays(*v);
    if (const std::string* v = field("interval")) a.SetInterval(*v);
    // A series id of "0" is treated as none and not written.
    if (const std::string* v = field("recurrence_id"); v && *v != "0")
      set_named_string(message.get(), NamedProps::kRecId, *v);
    if (const std::string* v = field("until")) a.SetUntil(*v);
  }
  if (const std::string* v = field("title")) a.SetTitle(*v);
  if (const std::string* v = field("start_date")) a.SetStartDate(*v);
  if (const std::string* v = field("end_date")) a.SetEndDate(*v);
  if (const std::string* v = field("location")) a.SetLocation(*v);
  if (const std::string* v = field("note")) a.SetNote(*v);
  if (const std::string* v = field("categories")) a.SetCategories(CategoriesFromServer(*v));
  // The second half of the series set-up waits until the start and end dates are in; a series
  // without "until" is marked endless here, one with it got its end above.
  if (kind) {
    if (!field("until")) a.SetNoEnd();
    a.UpdateRecurrenceOffsets();
  }
  a.ClearUnsetFields();
  const bool saved = SUCCEEDED(a.Save());
  a.Attach(message.get());  // saved once: no closing save
  return saved ? message : ComPtr<IMessage>();
}

}  // namespace cvtest
