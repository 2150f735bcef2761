#include "core/TRegs.h"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "platform/common/diag.h"
#include "platform/protect/protect.h"
#include "platform/registry/registry.h"

namespace reg = cvplatform::registry;
namespace prot = cvplatform::protect;

namespace {

std::mutex g_handler_mu;
TRegs::FailureHandler g_handler;

// Serialises writes of protected values with the rewrite of a plain proxy
// password found on reading, so that the rewrite never replaces a newer value.
std::mutex g_secret_mu;

void DefaultFailure(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::_Exit(1);
}

void Fail() {
  TRegs::FailureHandler handler;
  {
    std::lock_guard lock(g_handler_mu);
    handler = g_handler;
  }
  if (handler)
    handler(kRegOpenFailedText);
  else
    DefaultFailure(kRegOpenFailedText);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Value names are compared without regard to case; the lower-case form is the
// name the protection is bound to.
bool IsSecret(const std::string& lname) { return lname == kRegPassword || lname == kRegProxyPassword; }

std::optional<reg::Key> OpenSettings(std::string_view subkey) {
  auto key = reg::Key::Open(reg::Hive::CurrentUser, reg::JoinKeyPath(kSettingsKey, subkey), true);
  if (!key) Fail();
  return key;
}

void Write(reg::Key& key, std::string_view name, std::string_view value) {
  if (!key.WriteString(name, value))
    cvplatform::Diagnostic("settings: value \"" + std::string(name) + "\" could not be written");
}

// Stores a secret protected; an empty value has nothing to protect. When no
// protected form can be made the value is not written: it never goes into the
// settings in the clear.
void WriteSecret(reg::Key& key, const std::string& lname, std::string_view value) {
  if (value.empty()) return Write(key, lname, value);
  auto sealed = prot::protect(lname, value);
  if (!sealed) {
    cvplatform::Diagnostic("settings: value \"" + lname + "\" not written: it cannot be stored protected");
    return;
  }
  Write(key, lname, *sealed);
}

}  // namespace

TRegs::FailureHandler TRegs::SetFailureHandler(FailureHandler handler) {
  std::lock_guard lock(g_handler_mu);
  std::swap(g_handler, handler);
  return handler;
}

void TRegs::CreateKey(std::string_view subkey) const { OpenSettings(subkey); }

namespace {

// What this thread (a worker) has read of the settings, kept while the hive's
// change stamp stays the same: a worker reads its settings once, not per
// request, and a write by anyone shows at its next read.
struct ReadCache {
  std::optional<reg::ChangeStamp> stamp;
  std::map<std::string, std::string> values;  // by subkey and name, lower case
};
thread_local ReadCache t_read_cache;

}  // namespace

std::string TRegs::ReadString(std::string_view subkey, std::string_view name) const {
  return ReadStrings(subkey, {name}).front();
}

std::vector<std::string> TRegs::ReadStrings(std::string_view subkey,
                                            std::initializer_list<std::string_view> names) const {
  auto stamp = reg::HiveChangeStamp(reg::Hive::CurrentUser);
  ReadCache& cache = t_read_cache;
  if (!stamp || stamp != cache.stamp) {
    cache.values.clear();
    cache.stamp = stamp;
  }
  std::vector<std::string> values;
  values.reserve(names.size());
  for (std::string_view name : names) values.push_back(ReadCached(subkey, name, stamp.has_value()));
  return values;
}

std::string TRegs::ReadCached(std::string_view subkey, std::string_view name, bool stamped) const {
  ReadCache& cache = t_read_cache;
  std::string slot = Lower(reg::JoinKeyPath(subkey, "")) + '\0' + Lower(name);
  if (stamped)
    if (auto it = cache.values.find(slot); it != cache.values.end()) return it->second;
  std::string value = ReadUncached(subkey, name);
  // A secret that did not open is tried again next time (its key may come back).
  if (stamped && !(value.empty() && IsSecret(Lower(name)))) cache.values.emplace(std::move(slot), value);
  return value;
}

std::string TRegs::ReadUncached(std::string_view subkey, std::string_view name) const {
  auto key = OpenSettings(subkey);
  if (!key) return {};
  auto value = key->ReadString(name);
  if (!value) return {};
  const std::string lname = Lower(name);
  if (!IsSecret(lname)) return *value;
  if (prot::is_protected(*value)) return prot::unprotect(lname, *value).value_or("");
  // A plain proxy password is a secret stored in the clear, and nothing else
  // ever writes it: store it protected now. (The user's password gets its
  // protected form at its next write.)
  if (lname == kRegProxyPassword && !value->empty()) {
    std::lock_guard lock(g_secret_mu);
    if (key->ReadString(name) == value) WriteSecret(*key, lname, *value);
  }
  return *value;
}

void TRegs::WriteString(std::string_view subkey, std::string_view name, std::string_view value) const {
  auto key = OpenSettings(subkey);
  if (!key) return;
  const std::string lname = Lower(name);
  if (!IsSecret(lname)) return Write(*key, name, value);
  std::lock_guard lock(g_secret_mu);
  WriteSecret(*key, lname, value);
}
