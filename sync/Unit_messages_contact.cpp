#include "sync/Unit_messages_contact.h"

#include <algorithm>
#include <utility>

#include "core/Unit_debugging.h"
#include "core/alert_lines.h"
#include "core/items/TLibOlContact.h"
#include "core/mapi/Unit_Mapi.h"

namespace {

using F = TContactFieldId;

// The plain fields, each sent as it is read; the name, categories, e-mail
// and address fields have their own rules (WriteFields).
constexpr F kPhonesAndCompany[] = {
    F::TelexNumber,   F::TtyTddPhone,  F::RadioPhone,    F::PrimaryPhone,     F::PagerNumber,
    F::OtherFax,      F::OtherPhone,   F::MobilePhone,   F::IsdnNumber,       F::HomeFax,
    F::HomePhone2,    F::HomePhone,    F::CompanyMainPhone, F::CarPhone,      F::CallbackPhone,
    F::BusinessFax,   F::BusinessPhone2, F::BusinessPhone, F::AssistantPhone, F::CompanyName,
    F::JobTitle,
};
constexpr F kPersonal[] = {
    F::Title,        F::ImAddress,   F::WebPage,       F::Note,          F::Department, F::OfficeLocation,
    F::Profession,   F::ManagerName, F::AssistantName, F::SpouseName,    F::Nickname,
};
constexpr F kDatesAndAddresses[] = {
    F::Anniversary,        F::Birthday,          F::DefaultAddress,  F::HomeCountry,     F::HomeStreet,
    F::HomePostalCode,     F::HomeCity,          F::HomeState,       F::BusinessCountry, F::BusinessStreet,
    F::BusinessPostalCode, F::BusinessCity,      F::BusinessState,   F::OtherStreet,     F::OtherPostalCode,
    F::OtherCity,          F::OtherState,        F::OtherCountry,
};

const char* NameOf(F id) { return ContactFields[static_cast<size_t>(id)].name; }

void PlainFields(TLibOlContact& contact, TChangeBody& body, std::span<const F> fields) {
  std::string value;
  for (F id : fields) {
    contact.GetField(id, value);
    body.Field(NameOf(id), value);
  }
}

}  // namespace

ThreadContact::ThreadContact(const std::vector<TEntryId>& list, TURLInfo info, std::string profile, int32_t start,
                             int32_t end)
    : TBlockSender(list, std::move(info), std::move(profile), start, end, "MAPILogonEx failed!") {}

std::string_view ThreadContact::Tag() const { return TagContact; }

void ThreadContact::WriteFields(TLibOlContact& contact, TChangeBody& body) {
  PlainFields(contact, body, kPhonesAndCompany);
  std::string display, given, surname, value;
  contact.GetDisplayName(display);
  if (!display.empty()) debug_write("[ipm.contact] Sending item with title=\"" + display + "\"");
  body.Field("displayname", display);
  contact.GetGeneration(value);
  body.Field("suffix", value);
  contact.GetMiddleName(value);
  body.Field("second_name", value);
  contact.GetGivenName(given);
  contact.GetSurname(surname);
  // The server needs a last name: the surname, else the given name, else the
  // display name; the given name travels only beside a surname.
  body.Field("first_name", !given.empty() && !surname.empty() ? given : std::string());
  const std::string& last = !surname.empty() ? surname : !given.empty() ? given : display;
  body.FieldOr("last_name", last, " ");
  PlainFields(contact, body, kPersonal);
  contact.GetCategories(value);
  std::replace(value.begin(), value.end(), ';', ',');
  body.Field("categories", value);
  // An address the syntax check refuses stays out of the set, so the server
  // keeps its own value; an empty one clears the server's.
  for (F id : {F::Email1, F::Email2, F::Email3}) {
    contact.GetField(id, value);
    if (value.empty() || is_valid_email(value)) {
      body.Field(NameOf(id), value);
    } else {
      debug_write("[ipm.contact] The address \"" + value + "\" is not sent: it does not pass the check.");
      // The server keeps its own address, which a later fetch brings back:
      // the user learns why.
      AddAlertLineOnce("The e-mail address \"" + value + "\" of contact \"" + (display.empty() ? last : display) +
                   "\" was not sent: it does not pass the address check.");
    }
  }
  PlainFields(contact, body, kDatesAndAddresses);
}

void ThreadContact::SendBlock() {
  SendItemSets(*this, kContactsChangePath, {"Preparing to send.", "Response="}, [](IMessage* item, TChangeBody& body) {
    TLibOlContact contact;
    contact.Attach(item);
    WriteFields(contact, body);
  });
}

void ThreadContact::LogAccepted(const TChangeResponse& response) {
  debug_write("[ipm.contact] Response for " + std::to_string(response.Number) + " is 200");
}

void ThreadContact::CheckAccepted(const TChangeResponse& response, IMAPIProp* object) {
  if (QueueForAttachments(object, Tag())) QueueAttachmentWork(response.Set->EntryId);
}
