// The store-versus-server comparison of contacts, distribution lists and
// tasks field by field, for scenarios that compare a whole account (install
// with ComparerScope, or all at once with FieldComparers):
//   - a contact: every text, e-mail, date and category field of the wrapper
//     against the server field of the same name (absent on the server: empty);
//   - a list: its name, its categories and its members' addresses in order;
//   - a task: every field of the wrapper but the participants (no alarm on
//     a side counts as the reminder off, "0").
// Each of them, and an appointment (compare_appointment.h), also has its
// attachments compared (CompareAttachments).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/compare.h"

namespace cvtest {

void CompareContact(IMessage* local, const ServerObject& server, const ServerState& state, const std::string& what,
                    std::vector<std::string>& diffs);
void CompareList(IMessage* local, const ServerObject& server, const ServerState& state, const std::string& what,
                 std::vector<std::string>& diffs);
void CompareTask(IMessage* local, const ServerObject& server, const ServerState& state, const std::string& what,
                 std::vector<std::string>& diffs);

// The comparers of all four kinds, with attachments, for as long as it lives.
class FieldComparers {
 public:
  FieldComparers();
  ~FieldComparers();
  FieldComparers(const FieldComparers&) = delete;
  FieldComparers& operator=(const FieldComparers&) = delete;

 private:
  std::vector<std::unique_ptr<ComparerScope>> scopes_;
};

}  // namespace cvtest
