#include "sync/TAttachmentDownload.h"

#include <exception>
#include <memory>

#include "core/TWininet.h"
#include "core/TxmlParserMS.h"
#include "core/Unit_debugging.h"
#include "core/mapi/typed_props.h"
#include "core/number_text.h"
#include "core/items/TAttachment.h"
#include "platform/mapi/streamadapter.h"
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

// Whether one of the item's attachments by value carries the server id.
bool HoldsAttachment(TAttachment& loaded, const std::string& id) {
  if (!loaded.HasAttachments()) return false;
  for (int i = 0; i < loaded.GetCount(); ++i) {
    loaded.OpenAttachment(i);
    if (loaded.GetAttach() && loaded.GetObjectId() == id) return true;
  }
  return false;
}

}  // namespace

bool TAttachmentDownloader::Retrieve(IMessage* message, const TxmlNode& attachments, const std::string& target_id,
                                   TAttachmentModule module) {
  if (!message) return false;
  bool missing = false;
  auto loaded = std::make_unique<TAttachment>();
  loaded->Open(message);
  for (const auto& child : attachments.Children) {
    if (!child || child->Name != "cv:attachment") continue;
    const std::string id = child->GetAttribute("cv:id");
    if (!ParseItemInt32(id)) {
      // The id goes into a request header: only a server id is sent.
      debug_write("[satt] Attachment without a valid id: \"" + id + "\"");
      continue;
    }
    if (HoldsAttachment(*loaded, id)) continue;
    missing = true;
    Fetch(message, child->Text, id, child->GetAttribute("cv:lastmodified"), target_id, module);
    // The rows are a snapshot: reload so that the new attachment counts as
    // held for the following children.
    loaded = std::make_unique<TAttachment>();
    loaded->Open(message);
  }
  return missing;
}

TAttachmentDownload TAttachmentDownloader::For(TAttachmentModule module) {
  return [this, module](IMessage* message, const TxmlNode& attachments, const std::string& href) {
    return Retrieve(message, attachments, href, module);
  };
}

void TAttachmentDownloader::Fetch(IMessage* message, const std::string& name, const std::string& id,
                                const std::string& last_modified, const std::string& target_id,
                                TAttachmentModule module) {
  if (!PrepareRequestRecord(info_)) return;
  info_.Method = "GET";
  info_.Path = kAttachmentsServlet;
  TMemoryStream answer;
  int status = TWininet::NotSent;
  try {
    TWininet client(info_);
    debug_write(RetrievingLine(module));
    status = client.SendStream(static_cast<TStream*>(nullptr), answer, 0, "", target_id,
                               std::to_string(static_cast<int>(module)), id);
  } catch (const std::exception& e) {
    debug_write(std::string("[satt] ") + e.what());
  }
  debug_write("[satt] Statuscode:" + std::to_string(status));
  if (status != 200) return;
  if (answer.Size() == 0) {
    debug_write("[satt] No file attached! Size is 0.");
    return;
  }
  answer.Seek(0, TSeekOrigin::Beginning);
  TAttachment target;
  target.Open(message);
  ComPtr<IStream> data = TStreamAdapter::Create(answer);
  if (HRESULT hr = target.CreateFromStream(name, id, last_modified, data.get()); FAILED(hr))
    debug_write("[satt] The attachment was not created: " + std::to_string(hr));
}
