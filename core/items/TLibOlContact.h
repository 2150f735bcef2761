// TLibOlContact: one contact message ("IPM.Contact") of the user's store and
// its mapping to the fields of the server's contact object. Every value
// crosses the wrapper as 8-bit (UTF-8) text.
//
// The fields are described once, in CV_CONTACT_FIELDS; one getter and one
// setter per field (GetGivenName / SetGivenName, ...) are generated from it,
// and GetField / SetField reach the same code by field id, so that a receive
// or send pass can walk ContactFields by the server's element names.
//
// Order of use. Receive: construct, Attach (existing item) or CreateInFolder
// (new item); per element the server sent, read the current value through the
// getter, then call the setter; ClearUnsetFields; when anything changed,
// ComposeSubject, write the non-empty e-mail slots once more (their display
// names carry the subject), ComposeFileAs, UpdateEmailList, Save. Send:
// construct, Attach, getters only; nothing is saved.
//
// A wrapper is created, used and freed by one thread and takes no lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/items/ItemProperties.h"
#include "core/items/TLibOlItem.h"
#include "platform/mapi/mapi.h"

// How a field's value is kept in the message.
enum class TContactFieldKind : uint8_t {
  Text,            // one PT_STRING8 property, standard or PSETID_Address
  Date,            // PT_SYSTIME; server time taken as local time, stored as UTC, read back as local time
  Categories,      // `Keywords` (PS_PUBLIC_STRINGS, multi-valued)
  WebPage,         // read from PSETID_Address 0x802B, written there and to PR_BUSINESS_HOME_PAGE
  Email,           // an e-mail slot: address, copy, type, display name, entry id
  DefaultAddress,  // 32-bit integer; no set flag, never cleared
};

// The field table, in the order of the set flags.
// X(accessor suffix, server element name, kind, property tag, PSETID_Address LID)
// A field has either a standard tag (LID 0) or a named property (tag PR_NULL).
#define CV_CONTACT_FIELDS(X)                                                                 \
  X(Birthday, "birthday", Date, PR_BIRTHDAY, 0)                                              \
  X(Anniversary, "anniversary", Date, PR_WEDDING_ANNIVERSARY, 0)                             \
  X(Title, "title", Text, PR_DISPLAY_NAME_PREFIX, 0)                                         \
  X(GivenName, "first_name", Text, PR_GIVEN_NAME, 0)                                         \
  X(Surname, "last_name", Text, PR_SURNAME, 0)                                               \
  X(MiddleName, "second_name", Text, PR_MIDDLE_NAME, 0)                                      \
  X(Generation, "suffix", Text, PR_GENERATION, 0)                                            \
  X(DisplayName, "displayname", Text, PR_DISPLAY_NAME, 0)                                    \
  X(HomeCountry, "country", Text, PR_HOME_ADDRESS_COUNTRY, 0)                                \
  X(HomeCity, "city", Text, PR_HOME_ADDRESS_CITY, 0)                                         \
  X(HomePostalCode, "postal_code", Text, PR_HOME_ADDRESS_POSTAL_CODE, 0)                     \
  X(HomeState, "state", Text, PR_HOME_ADDRESS_STATE_OR_PROVINCE, 0)                          \
  X(HomeStreet, "street", Text, PR_HOME_ADDRESS_STREET, 0)                                   \
  X(AssistantName, "assistants_name", Text, PR_ASSISTANT, 0)                                 \
  X(Department, "department", Text, PR_DEPARTMENT_NAME, 0)                                   \
  X(ManagerName, "managers_name", Text, PR_MANAGER_NAME, 0)                                  \
  X(Nickname, "nickname", Text, PR_NICKNAME, 0)                                              \
  X(OfficeLocation, "room_number", Text, PR_OFFICE_LOCATION, 0)                              \
  X(Profession, "profession", Text, PR_PROFESSION, 0)                                        \
  X(SpouseName, "spouse_name", Text, PR_SPOUSE_NAME, 0)                                      \
  X(Categories, "categories", Categories, PR_NULL, 0)                                        \
  X(WebPage, "url", WebPage, PR_BUSINESS_HOME_PAGE, 0x802B)                                  \
  X(Note, "note", Text, PR_BODY, 0)                                                          \
  X(Email1, "email1", Email, PR_NULL, 0x8083)                                                \
  X(Email2, "email2", Email, PR_NULL, 0x8093)                                                \
  X(Email3, "email3", Email, PR_NULL, 0x80A3)                                                \
  X(CompanyName, "company", Text, PR_COMPANY_NAME, 0)                                        \
  X(JobTitle, "position", Text, PR_TITLE, 0)                                                 \
  X(ImAddress, "instant_messenger", Text, PR_NULL, 0x8062)                                   \
  X(AssistantPhone, "phone_assistant", Text, PR_ASSISTANT_TELEPHONE_NUMBER, 0)               \
  X(BusinessCountry, "business_country", Text, PR_NULL, 0x8049)                              \
  X(BusinessCity, "business_city", Text, PR_NULL, 0x8046)                                    \
  X(BusinessState, "business_state", Text, PR_NULL, 0x8047)                                  \
  X(BusinessStreet, "business_street", Text, PR_NULL, 0x8045)                                \
  X(BusinessPostalCode, "business_postal_code", Text, PR_NULL, 0x8048)                       \
  X(OtherCountry, "second_country", Text, PR_OTHER_ADDRESS_COUNTRY, 0)                       \
  X(OtherCity, "second_city", Text, PR_OTHER_ADDRESS_CITY, 0)                                \
  X(OtherState, "second_state", Text, PR_OTHER_ADDRESS_STATE_OR_PROVINCE, 0)                 \
  X(OtherStreet, "second_street", Text, PR_OTHER_ADDRESS_STREET, 0)                          \
  X(OtherPostalCode, "second_postal_code", Text, PR_OTHER_ADDRESS_POSTAL_CODE, 0)            \
  X(BusinessPhone2, "phone_business2", Text, PR_BUSINESS2_TELEPHONE_NUMBER, 0)               \
  X(BusinessPhone, "phone_business", Text, PR_BUSINESS_TELEPHONE_NUMBER, 0)                  \
  X(BusinessFax, "fax_business", Text, PR_BUSINESS_FAX_NUMBER, 0)                            \
  X(CallbackPhone, "callback", Text, PR_CALLBACK_TELEPHONE_NUMBER, 0)                        \
  X(CompanyMainPhone, "phone_company", Text, PR_COMPANY_MAIN_PHONE_NUMBER, 0)                \
  X(CarPhone, "phone_car", Text, PR_CAR_TELEPHONE_NUMBER, 0)                                 \
  X(HomePhone, "phone_home", Text, PR_HOME_TELEPHONE_NUMBER, 0)                              \
  X(HomePhone2, "phone_home2", Text, PR_HOME2_TELEPHONE_NUMBER, 0)                           \
  X(HomeFax, "fax_home", Text, PR_HOME_FAX_NUMBER, 0)                                        \
  X(IsdnNumber, "isdn", Text, PR_ISDN_NUMBER, 0)                                             \
  X(MobilePhone, "mobile1", Text, PR_MOBILE_TELEPHONE_NUMBER, 0)                             \
  X(OtherPhone, "phone_other", Text, PR_OTHER_TELEPHONE_NUMBER, 0)                           \
  X(PagerNumber, "pager", Text, PR_PAGER_TELEPHONE_NUMBER, 0)                                \
  X(PrimaryPhone, "primary", Text, PR_PRIMARY_TELEPHONE_NUMBER, 0)                           \
  X(RadioPhone, "radio", Text, PR_RADIO_TELEPHONE_NUMBER, 0)                                 \
  X(TelexNumber, "telex", Text, PR_TELEX_NUMBER, 0)                                          \
  X(TtyTddPhone, "tty_tdd", Text, PR_TTYTDD_PHONE_NUMBER, 0)                                 \
  X(OtherFax, "fax_other", Text, PR_PRIMARY_FAX_NUMBER, 0)                                   \
  X(DefaultAddress, "defaultaddress", DefaultAddress, PR_NULL, 0x8022)

enum class TContactFieldId : uint8_t {
#define CV_CONTACT_FIELD_ID(id, name, kind, tag, lid) id,
  CV_CONTACT_FIELDS(CV_CONTACT_FIELD_ID)
#undef CV_CONTACT_FIELD_ID
};

struct TContactField {
  TContactFieldId id;
  const char* name;  // local name of the server's element
  TContactFieldKind kind;
  ULONG tag;  // standard property; PR_NULL when the field is a named property
  LONG lid;   // PSETID_Address LID; 0 when the field is a standard property
};

inline constexpr size_t kContactFieldCount = 59;
// Every field but defaultaddress has a set flag.
inline constexpr size_t kContactSetFlagCount = 58;

extern const std::array<TContactField, kContactFieldCount> ContactFields;

// The field with this server element name; nullptr when there is none.
const TContactField* FindContactField(std::string_view name);

// Raised by SetDefaultAddress for text that is not a 32-bit decimal integer:
// the conversion error of every item wrapper.
using EContactConvertError = EConvertError;

// The 16-bit form of a one-off entry id whose strings are 8-bit: the 24 bytes
// of header are kept, the flag bit 0x8000 of the flags word (offset 22) is
// added to the flags already there, and the strings behind the header
// (display name, address type, address, each with its terminating zero) are
// converted from UTF-8 to UTF-16LE. Empty when the entry is shorter than the
// header. An entry that is already in the 16-bit form is returned unchanged.
std::vector<BYTE> WidenOneOffEntry(const BYTE* entry, ULONG cb);

// CreateInFolder makes messages of class "IPM.Contact". A message created
// here and never passed to Save is saved (KEEP_OPEN_READWRITE) by the
// destructor.
class TLibOlContact : public TLibOlItem {
 public:
  // `address_book_session` makes the one-off entries of the e-mail slots;
  // the receive paths pass Outlook's session (MapiSession). Without one the
  // slots get no entry id.
  explicit TLibOlContact(IMAPISession* address_book_session = nullptr);

  // Getter and setter by field id. SetField raises EContactConvertError only
  // for defaultaddress.
  void GetField(TContactFieldId id, std::string& text);
  void SetField(TContactFieldId id, const std::string& text);
  // True once the field's setter wrote it in this pass (false for
  // defaultaddress, which has no flag).
  bool IsFieldSet(TContactFieldId id) const;

#define CV_CONTACT_ACCESSORS(id, name, kind, tag, lid)                            \
  void Get##id(std::string& text) { GetField(TContactFieldId::id, text); }        \
  void Set##id(const std::string& text) { SetField(TContactFieldId::id, text); }
  CV_CONTACT_FIELDS(CV_CONTACT_ACCESSORS)
#undef CV_CONTACT_ACCESSORS

  // PR_SUBJECT; '' when absent. No server field.
  void GetSubject(std::string& text);

  // Empties every field whose setter was not called: text fields, categories
  // and the web page are written empty, e-mail slots and dates deleted;
  // defaultaddress stays. True when the message changed. Neither composes nor
  // saves.
  bool ClearUnsetFields();

  // Composes the address blocks and saves. A save that meets a newer version
  // saved through another open instance (MAPI_E_OBJECT_CHANGED) is repeated
  // once, forced, so that this pass's values win. The result is the last
  // SaveChanges result (callers need not look at it).
  HRESULT Save(ULONG flags);

  // The three postal address blocks, and the mailing address from the block
  // that defaultaddress selects. Save calls it.
  void ComposeAddresses();
  // PR_SUBJECT and PR_NORMALIZED_SUBJECT from the name parts.
  void ComposeSubject();
  // The file-as text ("last, first middle").
  void ComposeFileAs();
  // The slot mask and list from the three slots' address properties.
  void UpdateEmailList();

 private:
  void ReadField(const TContactField& field, std::string& text);
  // Writes without touching the set flag. False when nothing was written
  // (a date whose text is not a server time).
  bool WriteField(const TContactField& field, const std::string& text);
  void WriteEmailSlot(int slot, const std::string& address);
  void DeleteEmailSlot(int slot);
  std::string Field(TContactFieldId id);

  std::array<bool, kContactSetFlagCount> set_flags_{};
  ComPtr<IMAPISession> session_;
};
