// Fuzz target: the item fetch's walk of one answer against a scratch store.
// The first byte picks the folder's kind (contacts, tasks, calendar); the
// rest is the answer. Whatever it holds, the walk ends without crashing, and
// the folder is removed again after each run.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/TxmlParserMS.h"
#include "engine_fuzz.h"
#include "sync/thread_folder_element_retrieve.h"

namespace {

class Walker final : public thread_folder_element_retrieve {
 public:
  Walker() : thread_folder_element_retrieve(TURLInfo{}, 3000, cvtest::StoreEnv::kProfile) {}
  ~Walker() override = default;
};

// A message in folder with the given objectid (and, for a series, recid).
void LocalItem(IMAPIFolder* folder, const char* message_class, const char* objectid, const char* recid) {
  ComPtr<IMessage> m;
  if (FAILED(folder->CreateMessage(nullptr, 0, m.put())) || !m) return;
  SPropValue v{};
  v.ulPropTag = PR_MESSAGE_CLASS;
  v.Value.lpszA = const_cast<LPSTR>(message_class);
  m->SetProps(1, &v, nullptr);
  set_named_string(m.get(), NamedProps::kObjectId, objectid);
  if (recid) set_named_string(m.get(), NamedProps::kRecId, recid);
  m->SaveChanges(0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  cvtest::StoreEnv& env = cvfuzz::Env();
  static Walker* walker = new Walker;
  static const struct {
    const char* container_class;
    const char* message_class;
  } kinds[] = {{"IPF.Contact", "IPM.Contact"}, {"IPF.Task", "IPM.Task"}, {"IPF.Appointment", "IPM.Appointment"}};
  const auto& kind = kinds[data[0] % 3];

  ComPtr<IMAPIFolder> parent = env.Special(PR_IPM_SUBTREE_ENTRYID);
  ComPtr<IMAPIFolder> folder;
  if (!parent || FAILED(parent->CreateFolder(FOLDER_GENERIC, const_cast<LPSTR>("fuzz"), nullptr, nullptr,
                                             OPEN_IF_EXISTS, folder.put())))
    return 0;
  SPropValue v{};
  v.ulPropTag = PR_CONTAINER_CLASS;
  v.Value.lpszA = const_cast<LPSTR>(kind.container_class);
  folder->SetProps(1, &v, nullptr);
  set_named_string(folder.get(), NamedProps::kObjectId, "21");
  // Items the answer may update or delete: two plain ones, a series master.
  LocalItem(folder.get(), kind.message_class, "1001", nullptr);
  LocalItem(folder.get(), kind.message_class, "1002", nullptr);
  LocalItem(folder.get(), kind.message_class, "1003", "1003");

  TMemoryStream answer(cvfuzz::Text(data + 1, size - 1));
  // The check made while an answer arrives gives the verdict of the check
  // of the whole answer, however the answer was cut into pieces (here by
  // its own bytes).
  TPartsVerdict whole;
  {
    TxmlParserMS parser;
    whole.accepted = parser.CheckParts(answer, whole.parts);
  }
  TPartsVerdict pushed;
  {
    TxmlParserMS parser;
    parser.BeginCheck();
    const std::string_view bytes = answer.Memory();
    for (size_t at = 0; at < bytes.size();) {
      const size_t n = 1 + static_cast<unsigned char>(bytes[at]) % 7;
      parser.CheckPiece(bytes.substr(at, n));
      at += n;
    }
    pushed.accepted = parser.EndCheck(pushed.parts);
  }
  if (whole.accepted != pushed.accepted || (whole.accepted && whole.parts != pushed.parts)) std::abort();
  std::string klass = kind.container_class;
  for (char& c : klass) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  (void)walker->ProcessFolderResponse(folder.get(), answer, whole, klass, 0);

  cvfuzz::EndRun(parent.get(), std::move(folder));
  return 0;
}
