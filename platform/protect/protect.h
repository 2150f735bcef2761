// Per-user data protection: secrets kept in the settings are encrypted with a
// key that only the user can read. Authenticated encryption (XChaCha20-Poly1305)
// with a per-user key file; the value's name is bound in as associated data, so
// a protected text copied to another value name does not open. Protected text
// starts with a marker, which tells it apart from plain text.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace cvplatform::protect {

// The marker at the start of every protected text.
inline constexpr std::string_view kMarker = "cvlink-protected:1:";

// $CVLINK_HOME/protect/user.key: 32 random bytes, mode 0600, owned by the user.
// Created on first use, never replaced.
std::filesystem::path KeyFile();

// True when text has the protected form.
bool is_protected(std::string_view text);

// The protected form of clear, bound to name. nullopt (and a diagnostic line)
// when the key file cannot be created or is not private to the user.
std::optional<std::string> protect(std::string_view name, std::string_view clear);

// The clear text of a protected value. nullopt when the text is not in
// protected form, was made for another name or user, is damaged, or the key
// file is unusable; that is logged with the name only, never the content.
std::optional<std::string> unprotect(std::string_view name, std::string_view text);

}  // namespace cvplatform::protect
