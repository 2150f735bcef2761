// Tasks from the server: the apply of one fetched task.
#pragma once

#include "sync/TAttachmentDownload.h"

class TLibOlTask;
class TxmlNode;

// Copies the task of response `index` (1-based) of the fetch answer `root`
// into the task that `item` is bound to: every field of the task field table
// that the answer carries (the reminder last, as it is computed from the
// start date the task then holds), the participants with their answers and
// groups when they differ, the attachments it lacks (through
// `download`), the clear pass, and the save when anything changed. True
// when the task changed and its save succeeded: only then does the caller
// register its echo key. A failed save throws EResponseError: the object
// counts as not applied and comes again with the next fetch.
bool ApplyTaskXml(TLibOlTask& item, const TxmlNode& root, int index, const TAttachmentDownload& download);
