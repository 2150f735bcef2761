// The add-in's settings: string values below the settings key of the current
// user's hive. Every operation opens the key afresh (creating what is missing)
// and closes it again; nothing is cached, so a value written by one thread is
// seen by the next read of any other. The user's and the proxy's passwords are
// stored protected; a plain value found there is still read.
#pragma once

#include <functional>
#include <string>
#include <string_view>

// The settings key below the current user's (and the local machine's) hive.
inline constexpr std::string_view kSettingsKey = "Software\\Halden\\cvlink";

// Value names of the settings key.
inline constexpr std::string_view kRegUserName = "username";            // server login
inline constexpr std::string_view kRegPassword = "password";            // server password, protected
inline constexpr std::string_view kRegServer = "cvip";                  // server base address (URL)
inline constexpr std::string_view kRegUseProxy = "useproxy";            // "y" switches the proxy on
inline constexpr std::string_view kRegProxyUrl = "proxyurl";            // proxy server
inline constexpr std::string_view kRegProxyUserName = "proxyusername";  // proxy user
inline constexpr std::string_view kRegProxyPassword = "proxypassword";  // proxy password, protected
inline constexpr std::string_view kRegUpdateServer = "updateserver";    // copied from the machine key
inline constexpr std::string_view kRegAbortSubmit = "abortsubmit";      // "n" keeps submissions
inline constexpr std::string_view kRegLastSyncFolder = "lastsyncfolder";  // stamp of the folder-tree fetch

// Subkey of the settings key that holds the directory cache.
inline constexpr std::string_view kRegGroupUserKey = "groupuser";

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
  // Writes value as the string value called name, creating the key.
  void WriteString(std::string_view subkey, std::string_view name, std::string_view value) const;
};
