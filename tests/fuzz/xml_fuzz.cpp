// Fuzz target: the XML reader must turn any bytes into a tree or into no
// tree, without crashing, hanging or touching anything outside the input.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "core/TxmlParserMS.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TxmlParserMS parser;
  auto root = parser.Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  parser.ReleaseReader();
  if (!root) return 0;
  // Walk the whole tree the way the callers do.
  std::vector<const TxmlNode*> pending{root.get()};
  while (!pending.empty()) {
    const TxmlNode* node = pending.back();
    pending.pop_back();
    (void)node->GetAttribute("cv:id");
    (void)node->FindChild("D:href");
    try {
      (void)node->Find("D:propstat/D:prop");
    } catch (const std::runtime_error&) {
    }
    for (int i = 1; i <= node->ChildCount(); ++i) pending.push_back(node->Child(i));
  }
  return 0;
}
