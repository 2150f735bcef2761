// Fuzz target: the directory load's reading of one answer (users, groups,
// resources) into the address-book folders and the directory cache of a
// scratch store. Each run is a full load, which first empties both.
#include <cstddef>
#include <cstdint>
#include <exception>

#include "engine_fuzz.h"
#include "sync/Unit_groupuser.h"

namespace {

class DirectoryLoad final : public TGroupUserRetrieve {
 public:
  DirectoryLoad() : TGroupUserRetrieve(TURLInfo{}, cvtest::StoreEnv::kProfile) {}
  ~DirectoryLoad() override = default;
  using TGroupUserRetrieve::ParseResponse;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  cvfuzz::Env();
  static DirectoryLoad* load = new DirectoryLoad;
  TMemoryStream answer(cvfuzz::Text(data, size));
  try {
    (void)load->ParseResponse(answer, 0);
  } catch (const std::exception&) {
    // An answer it cannot read writes nothing: that is an outcome too.
  }
  cvfuzz::EndRun();
  return 0;
}
