// The download of attachments that a fetched item lacks: the item retrieval's
// apply of appointments, tasks and contacts runs it whenever an object's
// cv:attachments names an attachment (by its server id) that the item does
// not hold yet, fetches the content with an HTTP GET and adds it to the item.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Unit_GLOBALVARIABLE.h"
#include "platform/mapi/mapi.h"

class TxmlNode;

// The download as the apply of one kind takes it: fetches the attachments
// that a `cv:attachments` element names and the item's message lacks (href:
// the object's server id); true when any was missing, whether or not it
// could be fetched. complete: the element lists every attachment of the
// message (so those it no longer lists go); false when the message also
// holds another object's attachments (a series master written by one of
// its occurrences): nothing is removed then.
using TAttachmentDownload = std::function<bool(IMessage* message, const TxmlNode& attachments,
                                               const std::string& href, bool complete)>;

class TLibOlItem;

// Runs download (when there is one) on the message the item wrapper is
// bound to, with a complete list; its result.
bool DownloadAttachments(const TLibOlItem& item, const TxmlNode& attachments, const std::string& href,
                         const TAttachmentDownload& download);
// An empty cv:attachments element: what an object answered without the
// element stands for (the server lists no attachment), so that the
// attachments the item still holds from the server go.
const TxmlNode& NoAttachments();

// Walks the cv: elements of an item's D:prop in the answer's order: the
// cv:attachments element goes to DownloadAttachments, every other one to
// field with its local name. An answer without cv:attachments means the
// server holds none, so the item's attachments from the server go (a new
// item has none to lose). True when the attachments changed.
bool WalkItemElements(const TLibOlItem& item, const TxmlNode& prop, const std::string& href,
                      const TAttachmentDownload& download,
                      const std::function<void(std::string_view name, const TxmlNode& element)>& field);

// The item's `Attachments`: the server ids of the attachments it holds from
// the server, and of those removed here whose deletion on the server is still
// due. Read: its values joined, split into lines (CR LF, or a lone LF), empty
// lines left out. Written: the ids joined by CR LF, the property deleted when
// there is none; not saved.
std::vector<std::string> ListedAttachmentIds(IMessage* item);
HRESULT WriteListedAttachmentIds(IMessage* item, const std::vector<std::string>& ids);

// The server's module number of an item kind, sent with every download.
enum class TAttachmentModule { Appointment = 1, Task = 4, Contact = 7 };

class TAttachmentDownloader {
 public:
  // Downloads go through info, the worker's own request record: the
  // credentials are read afresh before each one, and verb and path are set.
  explicit TAttachmentDownloader(TURLInfo& info) : info_(info) {}

  // The download of one kind, for its apply; valid while this object is.
  TAttachmentDownload For(TAttachmentModule module);

  // Walks the cv:attachment children of attachments (a cv:attachments
  // element) and fetches each that the item's message does not hold by its
  // cv:id, or holds with another cv:lastmodified (its content replaced on the
  // server: the old one goes once the new one is there); when complete,
  // attachments with a server id that the element no longer lists are
  // removed. An attachment the item lacks but still lists in `Attachments`
  // was removed here by the user: it is not fetched again, since the
  // attachment sender deletes it on the server. `Attachments` then names the
  // server ids the item holds, and those whose deletion is still due.
  // target_id is the listing object's server id (D:href): the item's own,
  // or an occurrence's written into its series master; an occurrence's
  // attachments are marked with its id, and a removal takes only the
  // attachments of the object whose list this is. True when any was missing
  // or removed, fetched or not, or `Attachments` changed: the caller then
  // counts the item as changed and saves it. Nothing is saved here; a failed
  // download is tried again with the next answer that lists the attachment.
  bool Retrieve(IMessage* message, const TxmlNode& attachments, const std::string& target_id,
                TAttachmentModule module, bool complete = true);

 private:
  // One GET into a new attachment of message; true when it was created.
  // owner: the occurrence the attachment belongs to (empty: the item).
  bool Fetch(IMessage* message, const std::string& name, const std::string& id, const std::string& last_modified,
             const std::string& target_id, TAttachmentModule module, const std::string& owner);

  TURLInfo& info_;
};
