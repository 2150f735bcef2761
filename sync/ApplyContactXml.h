// Contacts from the server: the apply of one fetched contact.
#pragma once

#include "sync/TAttachmentDownload.h"

class TLibOlContact;
class TxmlNode;

// Copies the contact of response `index` (1-based) of the fetch answer
// `root` into the contact that `item` is bound to: every field of the
// contact field table that the answer carries, the attachments it lacks
// (through `download`), the clear pass, and, when anything
// changed, the composed subject, e-mail display names and file-as text and
// the save. True when the contact changed and its save succeeded: only then
// does the caller register its echo key. A failed save throws
// EResponseError: the object counts as not applied, so the folder's stamp
// stays and the next fetch brings it again.
bool ApplyContactXml(TLibOlContact& item, const TxmlNode& root, int index, const TAttachmentDownload& download);
