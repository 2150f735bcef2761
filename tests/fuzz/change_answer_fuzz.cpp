// Fuzz target: the change answer walk (pairing, per-response status, the id
// write-back) against a scratch store. The body holds three contact sets, two
// new ones and an update; the input is the server's answer. Whatever it holds,
// no item is given an id another item holds, and nothing crashes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>

#include "engine_fuzz.h"
#include "sync/change_request.h"

namespace {

class ContactKind final : public TChangeKind {
 public:
  std::string_view Tag() const override { return "[ipm.contact]"; }
  std::string_view AlertKind() const override { return "contact"; }
};

ComPtr<IMessage> Contact(IMAPIFolder* folder, const char* subject, const char* objectid) {
  ComPtr<IMessage> m;
  if (FAILED(folder->CreateMessage(nullptr, 0, m.put())) || !m) return {};
  SPropValue v[2]{};
  v[0].ulPropTag = PR_MESSAGE_CLASS;
  v[0].Value.lpszA = const_cast<LPSTR>("IPM.Contact");
  v[1].ulPropTag = PR_SUBJECT;
  v[1].Value.lpszA = const_cast<LPSTR>(subject);
  m->SetProps(2, v, nullptr);
  if (objectid) set_named_string(m.get(), NamedProps::kObjectId, objectid);
  if (FAILED(m->SaveChanges(KEEP_OPEN_READWRITE))) return {};
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  cvtest::StoreEnv& env = cvfuzz::Env();
  ComPtr<IMAPIFolder> parent = env.Special(PR_IPM_SUBTREE_ENTRYID);
  ComPtr<IMAPIFolder> folder;
  if (!parent || FAILED(parent->CreateFolder(FOLDER_GENERIC, const_cast<LPSTR>("fuzz"), nullptr, nullptr,
                                             OPEN_IF_EXISTS, folder.put())))
    return 0;
  set_named_string(folder.get(), NamedProps::kObjectId, "21");
  ComPtr<IMessage> items[] = {Contact(folder.get(), "Fresh", nullptr), Contact(folder.get(), "Known", "1001"),
                              Contact(folder.get(), "Second", nullptr)};
  ContactKind kind;
  TChangeBody body;
  for (size_t i = 0; i < std::size(items); ++i) {
    TItemSet ids;
    if (!items[i] || !body.BeginItemSet(env.store(), items[i].get(), std::to_string(i), ids, kind.Tag(), i)) continue;
    body.Field("last_name", "x");
    body.EndItemSet();
  }
  (void)WalkChangeAnswer(cvfuzz::Text(data, size), body, env.store(), kind);

  // No two items of the folder hold one id.
  std::set<std::string> held;
  for (const auto& item : items) {
    std::string id;
    if (!item || !get_named_string(item.get(), NamedProps::kObjectId, id) || id.empty()) continue;
    if (!held.insert(id).second) std::abort();
  }

  for (auto& item : items) item.reset();
  cvfuzz::EndRun(parent.get(), std::move(folder));
  return 0;
}
