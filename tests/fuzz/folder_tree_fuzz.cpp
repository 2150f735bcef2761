// Fuzz target: the folder-tree synchronisation's reading of one answer
// against a scratch store: the server table, the local folders, creation,
// renames, moves and deletions. Folders a run made are removed after it.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <set>

#include "engine_fuzz.h"
#include "sync/Unit_Folders.h"

namespace {

class TreeWalker final : public ThreadFolders {
 public:
  TreeWalker() : ThreadFolders(60000, TURLInfo{}, cvtest::StoreEnv::kProfile) {}
  ~TreeWalker() override = default;
  using ThreadFolders::ParseFolderResponse;
};

std::set<std::vector<uint8_t>> Children(IMAPIFolder* folder) {
  std::set<std::vector<uint8_t>> ids;
  ComPtr<IMAPITable> table;
  if (!folder || FAILED(folder->GetHierarchyTable(0, table.put()))) return ids;
  RowSetPtr rows = query_all_rows(table.get(), {PR_ENTRYID});
  for (ULONG i = 0; i < rows.size(); ++i)
    if (const SPropValue* v = row_column(rows[i], 0, PR_ENTRYID))
      ids.emplace(v->Value.bin.lpb, v->Value.bin.lpb + v->Value.bin.cb);
  return ids;
}

// Deletes the children of folder that are not in keep.
void Prune(IMAPIFolder* folder, const std::set<std::vector<uint8_t>>& keep) {
  for (const auto& eid : Children(folder)) {
    if (keep.count(eid)) continue;
    folder->DeleteFolder(static_cast<ULONG>(eid.size()),
                         const_cast<LPENTRYID>(reinterpret_cast<const ENTRYID*>(eid.data())), 0, nullptr,
                         DEL_FOLDERS | DEL_MESSAGES);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  cvtest::StoreEnv& env = cvfuzz::Env();
  static TreeWalker* walker = new TreeWalker;
  static ComPtr<IMAPIFolder> root = env.Root();
  static ComPtr<IMAPIFolder> ipm = env.Special(PR_IPM_SUBTREE_ENTRYID);
  static const auto root_children = Children(root.get());
  static const auto ipm_children = Children(ipm.get());

  TMemoryStream answer(cvfuzz::Text(data, size));
  try {
    (void)walker->ParseFolderResponse(answer, 0);
  } catch (const std::exception&) {
    // An answer it cannot read fails the cycle: that is an outcome too.
  }
  Prune(ipm.get(), ipm_children);
  Prune(root.get(), root_children);
  cvfuzz::EndRun();
  return 0;
}
