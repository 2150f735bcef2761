#include "sync/TAttachmentDownload.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <set>
#include <vector>

#include "core/TWininet.h"
#include "core/TxmlParserMS.h"
#include "core/alert_lines.h"
#include "core/Unit_debugging.h"
#include "core/mapi/typed_props.h"
#include "core/number_text.h"
#include "core/items/TAttachment.h"
#include "core/items/TLibOlItem.h"
#include "core/mapi/Unit_Mapi.h"
#include "platform/common/temp_file.h"
#include "platform/mapi/streamadapter.h"
#include "sync/FetchAnswer.h"
#include "sync/TWorkerThread.h"

namespace {


const char* RetrievingLine(TAttachmentModule module) {
  switch (module) {
    case TAttachmentModule::Appointment:
      return "[satt] Retrieving appointment attachment. Please wait.";
    case TAttachmentModule::Task:
      return "[satt] Retrieving task attachment. Please wait.";
    case TAttachmentModule::Contact:
      return "[satt] Retrieving contact attachment. Please wait.";
  }
  return "";
}

// One attachment of the item (by value) that carries a server id.
struct HeldAttachment {
  std::string id;
  std::string last_modified;
  std::string owner;  // the occurrence it belongs to; empty: the item itself
  ULONG number = 0;
};

std::vector<HeldAttachment> HeldAttachments(IMessage* message) {
  std::vector<HeldAttachment> held;
  TAttachment loaded;
  loaded.Open(message);
  if (!loaded.HasAttachments()) return held;
  for (int i = 0; i < loaded.GetCount(); ++i) {
    loaded.OpenAttachment(i);
    ComPtr<IAttach> attach = loaded.GetAttach();
    if (!attach) continue;
    HeldAttachment h;
    h.id = loaded.GetObjectId();
    if (h.id.empty()) continue;  // not uploaded yet: the user's own
    get_named_string(attach.get(), NamedProps::kLastModTime, h.last_modified);
    get_named_string(attach.get(), NamedProps::kAttachmentOwnerId, h.owner);
    MapiBuffer<SPropValue> number;
    if (FAILED(HrGetOneProp(attach.get(), PR_ATTACH_NUM, number.put())) || !number) continue;
    h.number = number->Value.ul;
    held.push_back(std::move(h));
  }
  return held;
}

}  // namespace

bool TAttachmentDownloader::Retrieve(IMessage* message, const TxmlNode& attachments, const std::string& target_id,
                                     TAttachmentModule module, bool complete) {
  if (!message) return false;
  bool missing = false;
  // An occurrence written into its series master lists its own attachments,
  // which the master holds marked with the occurrence's id.
  std::string own_id;
  get_named_string(message, NamedProps::kObjectId, own_id);
  const std::string owner = own_id == target_id ? std::string() : target_id;
  const std::vector<HeldAttachment> held = HeldAttachments(message);
  const std::vector<std::string> listed_before = ListedAttachmentIds(message);
  auto listed_here = [&](const std::string& id) {
    return std::find(listed_before.begin(), listed_before.end(), id) != listed_before.end();
  };
  std::set<std::string> listed;
  std::vector<std::string> fetched;  // new attachments made here
  std::set<std::string> removed;     // attachments removed because the server no longer lists them
  for (const auto& child : attachments.Children) {
    if (!child || child->Name != "cv:attachment") continue;
    const std::string id = child->GetAttribute("cv:id");
    if (!ParseItemInt32(id)) {
      // The id goes into a request header: only a server id is sent.
      debug_write("[satt] Attachment without a valid id: \"" + id + "\"");
      continue;
    }
    listed.insert(id);
    const std::string last_modified = child->GetAttribute("cv:lastmodified");
    auto have = std::find_if(held.begin(), held.end(), [&](const HeldAttachment& h) { return h.id == id; });
    if (have == held.end() && listed_here(id)) {
      // Removed here: the attachment sender deletes it on the server.
      debug_write("[satt] Attachment \"" + id + "\" was removed here; it is not fetched again.");
      continue;
    }
    // Present, unless the server has replaced its content since (a new
    // stamp under the same id).
    if (have != held.end() && (last_modified.empty() || have->last_modified == last_modified)) continue;
    missing = true;
    if (Fetch(message, child->Text, id, last_modified, target_id, module, owner)) {
      if (have != held.end())
        message->DeleteAttach(have->number, 0, nullptr, 0);
      else
        fetched.push_back(id);
    }
  }
  // Attachments the server no longer lists were removed there: only those
  // of the object this list is for (the item's own, or one occurrence's).
  for (const HeldAttachment& h : held) {
    if (!complete) break;
    if (h.owner != owner || listed.count(h.id)) continue;
    debug_write("[satt] Attachment \"" + h.id + "\" was removed on the server.");
    if (SUCCEEDED(message->DeleteAttach(h.number, 0, nullptr, 0))) removed.insert(h.id);
    missing = true;
  }

  // `Attachments` as the attachment sender keeps it: the ids the item holds
  // now, then those removed here that the server may still hold.
  std::vector<std::string> ids;
  auto add_once = [&ids](const std::string& id) {
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  };
  // Known without opening the attachments again: each open would copy its
  // content, and a download may be hundreds of megabytes.
  for (const HeldAttachment& h : held)
    if (!removed.count(h.id)) add_once(h.id);
  for (const std::string& id : fetched) add_once(id);
  for (const std::string& id : listed_before)
    if (!complete || !owner.empty() || listed.count(id)) add_once(id);
  if (ids != listed_before) {
    if (HRESULT hr = WriteListedAttachmentIds(message, ids); FAILED(hr))
      debug_write("[satt] The list of attachment ids was not written: " + std::to_string(hr));
    missing = true;
  }
  return missing;
}

std::vector<std::string> ListedAttachmentIds(IMessage* item) {
  std::vector<std::string> ids;
  MapiBuffer<SPropValue> value;
  if (!get_named_mv_string(item, NamedProps::kAttachments, value) || !value) return ids;
  const std::string text = mv_string_to_text(value->Value.MVszA);
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) ids.push_back(std::move(line));
    start = end + 1;
  }
  return ids;
}

HRESULT WriteListedAttachmentIds(IMessage* item, const std::vector<std::string>& ids) {
  if (ids.empty()) {
    const ULONG tag = get_named_string_tag(item, NamedProps::kAttachments, PT_MV_STRING8);
    return tag == PR_NULL ? S_OK : delete_tag(item, tag);
  }
  std::string text;
  for (const std::string& id : ids) {
    if (!text.empty()) text += "\r\n";
    text += id;
  }
  return set_named_mv_string(item, NamedProps::kAttachments, text);
}

bool DownloadAttachments(const TLibOlItem& item, const TxmlNode& attachments, const std::string& href,
                         const TAttachmentDownload& download) {
  ComPtr<IMessage> message = item.GetMessage();
  return download && message && download(message.get(), attachments, href, true);
}

const TxmlNode& NoAttachments() {
  static const TxmlNode& none = *new TxmlNode;  // never destroyed: retrieval workers may still read it at exit
  return none;
}

bool WalkItemElements(const TLibOlItem& item, const TxmlNode& prop, const std::string& href,
                      const TAttachmentDownload& download,
                      const std::function<void(std::string_view name, const TxmlNode& element)>& field) {
  bool changed = false;
  bool listed = false;
  for (const auto& child : prop.Children) {
    const std::string_view name = ServerFieldName(*child);
    if (name.empty()) continue;
    if (name == "attachments") {
      listed = true;
      if (DownloadAttachments(item, *child, href, download)) changed = true;
      continue;
    }
    field(name, *child);
  }
  // A new item holds no attachments from the server that could go.
  if (!listed && !item.IsNew() && DownloadAttachments(item, NoAttachments(), href, download)) changed = true;
  return changed;
}

TAttachmentDownload TAttachmentDownloader::For(TAttachmentModule module) {
  return [this, module](IMessage* message, const TxmlNode& attachments, const std::string& href, bool complete) {
    return Retrieve(message, attachments, href, module, complete);
  };
}

bool TAttachmentDownloader::Fetch(IMessage* message, const std::string& name, const std::string& id,
                                const std::string& last_modified, const std::string& target_id,
                                TAttachmentModule module, const std::string& owner) {
  if (!PrepareRequestRecord(info_)) return false;
  info_.Method = "GET";
  info_.Path = kAttachmentsServlet;
  // A download that is not stored is not recorded as fetched either: the
  // attachment is made only from a whole answer, and the user is told.
  auto failed = [&](const std::string& why) {
    std::string subject = get_string_text(message, PR_SUBJECT);
    if (subject.empty()) subject = target_id;
    // Once: the next fetches that list the attachment ask for it again.
    AddAlertLineOnce("Failed to receive att=\"" + name + "\",\"" + subject + "\": " + why + ".");
    return false;
  };
  // The answer goes to a temporary file, not into memory: an attachment may
  // be hundreds of megabytes.
  std::unique_ptr<TTempFileStream> answer = TTempFileStream::Create();
  if (!answer) {
    debug_write("[satt] No temporary file for the download.");
    return failed("no temporary file could be made");
  }
  int status = TWininet::NotSent;
  try {
    TWininet client(info_);
    debug_write(RetrievingLine(module));
    status = client.SendStream(static_cast<TStream*>(nullptr), *answer, 0, "", target_id,
                               std::to_string(static_cast<int>(module)), id);
  } catch (const std::exception& e) {
    debug_write(std::string("[satt] ") + e.what());
  }
  debug_write("[satt] Statuscode:" + std::to_string(status));
  if (status == TWininet::AnswerRefused)
    return failed("larger than " + std::to_string(TWininet::DownloadLimit() >> 20) + " MiB or not readable");
  if (status < 0) return failed("the download broke off");
  if (status != 200) return failed("HTTP=\"" + std::to_string(status) + "\"");
  if (answer->Size() == 0) {
    debug_write("[satt] No file attached! Size is 0.");
    return false;
  }
  answer->Seek(0, TSeekOrigin::Beginning);
  TAttachment target;
  target.Open(message);
  ComPtr<IStream> data = TStreamAdapter::Create(*answer);
  if (HRESULT hr = target.CreateFromStream(name, id, last_modified, data.get(), owner); FAILED(hr)) {
    debug_write("[satt] The attachment was not created: " + std::to_string(hr));
    return failed("it could not be stored (" + std::to_string(hr) + ")");
  }
  return true;
}
