// The error the settings hives raise where a caller needs a value that is
// missing or of the wrong kind.
#pragma once

#include <stdexcept>
#include <string>

namespace cvplatform::registry {

class RegistryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace cvplatform::registry
