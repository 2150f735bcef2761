// The add-in's settings: string values below the settings key of the current
// user's hive. Each thread keeps what it read until the hive changes (its
// change stamp moves), so a worker reads its settings once, and a value
// written by one thread (or another process) is seen by the next read of any
// other. The user's and the proxy's passwords are stored protected; a plain
// value found there is still read.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "vocabulary/vocabulary.h"

// The text shown when the settings key cannot be opened or created.
inline constexpr std::string_view kRegOpenFailedText =
    "Sorry, cant open the registry. Maybe I have no rights to open it ?";

class TRegs {
 public:
  // What happens when the settings key cannot be opened or created. The
  // default writes the text to standard error and ends the process at once
  // with exit code 1; the add-in installs one that first shows the error
  // message box and sends the terminate request. A handler that returns (in
  // tests) makes the operation return without effect: reads give "".
  using FailureHandler = std::function<void(std::string_view message)>;
  // Installs handler (an empty one restores the default); returns the previous.
  static FailureHandler SetFailureHandler(FailureHandler handler);

  // Creates the settings key followed by subkey ("" for the key itself).
  void CreateKey(std::string_view subkey) const;
  // The value called name (case ignored) of the key, or "" when it is missing.
  // Creates the key when it is missing.
  std::string ReadString(std::string_view subkey, std::string_view name) const;
  // ReadString of each name, the settings' change stamp looked at once.
  std::vector<std::string> ReadStrings(std::string_view subkey, std::initializer_list<std::string_view> names) const;
  // Writes value as the string value called name, creating the key.
  void WriteString(std::string_view subkey, std::string_view name, std::string_view value) const;

 private:
  // A value from this thread's cache of the settings when the stamp was
  // read (stamped), else from the settings.
  std::string ReadCached(std::string_view subkey, std::string_view name, bool stamped) const;
  std::string ReadUncached(std::string_view subkey, std::string_view name) const;
};
