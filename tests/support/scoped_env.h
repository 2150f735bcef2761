// Sets or unsets one environment variable for a scope and restores it after.
#pragma once

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "platform/i18n/i18n.h"

namespace cvtest {

class ScopedEnv {
 public:
  // A null value unsets the variable.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    Set(value);
  }
  ~ScopedEnv() { Set(old_ ? old_->c_str() : nullptr); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void Set(const char* value) {
    if (value) {
      setenv(name_.c_str(), value, 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  std::string name_;
  std::optional<std::string> old_;
};

// Sets LANG for a scope (null: unset) and makes the translation lookup read
// it afresh; after the scope both are as before.
class ScopedLanguage {
 public:
  explicit ScopedLanguage(const char* lang) : env_(std::make_unique<ScopedEnv>("LANG", lang)) {
    cvplatform::i18n::Reload();
  }
  ~ScopedLanguage() {
    env_.reset();
    cvplatform::i18n::Reload();
  }
  ScopedLanguage(const ScopedLanguage&) = delete;
  ScopedLanguage& operator=(const ScopedLanguage&) = delete;

 private:
  std::unique_ptr<ScopedEnv> env_;
};

}  // namespace cvtest
