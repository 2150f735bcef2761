#include "sync/ApplyContactXml.h"

#include <array>
#include <string>

#include "core/TxmlParserMS.h"
#include "core/Unit_debugging.h"
#include "core/items/TLibOlContact.h"
#include "sync/FetchAnswer.h"
#include "sync/TAttachmentDownload.h"

bool ApplyContactXml(TLibOlContact& item, const TxmlNode& root, int index, const TAttachmentDownload& download) {
  const std::string href = FetchResponseHref(root, index);
  const TxmlNode& prop = FetchResponseProp(root, index);
  std::array<std::string, 3> emails;
  std::string current, categories;
  bool changed = false;
  // Every server element the walk reaches is noted, mapped or not.
  TFirstOccurrences first(prop);
  auto apply_field = [&](std::string_view name, const TxmlNode& element) {
    const TxmlNode& first_of_name = first.Note(element);
    const TContactField* field = FindContactField(name);
    if (!field) return;
    // A repeated element sets the value of its first occurrence. The text
    // is read in place; only the categories are rewritten.
    const std::string* text = &first_of_name.Text;
    if (field->id == TContactFieldId::Categories) {
      categories = CategoriesFromServer(*text);
      text = &categories;
    }
    const std::string& value = *text;
    switch (field->id) {
      case TContactFieldId::DisplayName:
        if (debug_kept()) debug_write("[ipm.contact] Subject=\"" + value + "\"");
        break;
      case TContactFieldId::Email1:
      case TContactFieldId::Email2:
      case TContactFieldId::Email3:
        emails[static_cast<size_t>(field->id) - static_cast<size_t>(TContactFieldId::Email1)] = value;
        break;
      case TContactFieldId::DefaultAddress:
        // Without a value the contact keeps its own choice; a value that is
        // not a number is passed over, and the other fields still apply.
        if (value.empty()) return;
        if (!ParseItemInt32(value)) {
          debug_write("[ipm.contact] defaultaddress is not a number: \"" + value + "\"");
          return;
        }
        break;
      default:
        break;
    }
    // Once a field differs, the others need not be read; a new item holds
    // no value yet, so any value differs.
    if (!changed) {
      if (item.IsNew()) {
        changed = !value.empty();
      } else {
        item.GetField(field->id, current);
        changed = current != value;
      }
    }
    item.SetField(field->id, value);
  };
  if (WalkItemElements(item, prop, href, download, apply_field)) changed = true;
  if (item.ClearUnsetFields()) changed = true;
  if (!changed) return false;

  item.ComposeSubject();
  // The e-mail display names carry the subject just composed.
  if (!emails[0].empty()) item.SetEmail1(emails[0]);
  if (!emails[1].empty()) item.SetEmail2(emails[1]);
  if (!emails[2].empty()) item.SetEmail3(emails[2]);
  item.ComposeFileAs();
  item.UpdateEmailList();
  if (HRESULT hr = item.Save(KEEP_OPEN_READWRITE); FAILED(hr)) {
    debug_write("[ipm.contact] Error on saving: " + std::to_string(hr));
    throw EResponseError("the contact " + href + " could not be saved");
  }
  return true;
}
