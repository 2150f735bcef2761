// Objects of fetch answers that could not be applied, per folder and object,
// so that one object that keeps failing does not hold its folder's stamp for
// ever. An object counts as failing "in a row" while the server sends it with
// the same `cv:last_modified`; a new one (the server changed it) starts the
// count again, and a success forgets it.
//
// The record lives as long as its owner (the item retrieval worker, one per
// session) and takes no lock: one worker uses it.
#pragma once

#include <map>
#include <string>
#include <utility>

class TFailingObjects {
 public:
  // Failures in a row after which an object is given up.
  static constexpr int kLimit = 3;

  // Whether the object was given up in this version: it is then skipped
  // without a try and does not hold the stamp.
  bool GivenUp(const std::string& folder, const std::string& object, const std::string& last_modified) const;
  // Counts one failure of the object in this version; true when this one
  // reaches the limit (the caller tells the user once).
  bool Failed(const std::string& folder, const std::string& object, const std::string& last_modified);
  // The object was applied: its failures are forgotten.
  void Succeeded(const std::string& folder, const std::string& object);

 private:
  struct TRecord {
    std::string last_modified;
    int count = 0;
  };
  std::map<std::pair<std::string, std::string>, TRecord> records_;
};
