/*
 * Translates English texts through a gettext MO catalogue chosen by the environment's language.
 * The first Translate loads it under the state's mutex: for each candidate language, files in the
 * base folders come before the embedded catalogue, and the first that parses wins. The outcome is
 * kept, even when nothing was found, until Reload or RegisterEmbeddedCatalogue asks for a new
 * load. A text without a translation comes back in English.
 */
#include "platform/i18n/i18n.h"

#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

namespace cvplatform::i18n {
namespace {

constexpr uint32_t kMagic = 0x950412DE;
constexpr uint32_t kMagicSwapped = 0xDE120495;

// Reverses the byte order: 0x11223344 becomes 0x44332211.
uint32_t Swap(uint32_t v) {
  return (v >> 24) | ((v >> 8) & 0xFF00) | ((v << 8) & 0xFF0000) | (v << 24);
}

struct State {
  std::mutex mutex;
  bool loaded = false;
  std::optional<MoCatalog> catalog;
  // Holds views, not copies: registered bytes must stay in place as long as a load may read them.
  std::map<std::string, std::string_view, std::less<>> embedded;
};

State& state() {
  static State& s = *new State;  // never destroyed: workers translate until the process ends
  return s;
}

std::optional<std::string> ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Folders that may hold a "locale" folder: the one of the library or program
// holding this code, then the running program's.
std::vector<std::filesystem::path> BaseFolders() {
  std::vector<std::filesystem::path> out;
  Dl_info info{};
  // The address of Translate leads to the module that contains it, which is the library when this
  // code is linked into one.
  if (dladdr(reinterpret_cast<void*>(&Translate), &info) && info.dli_fname && *info.dli_fname) {
    std::error_code ec;
    auto p = std::filesystem::canonical(info.dli_fname, ec);
    if (!ec) out.push_back(p.parent_path());
  }
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // The program's folder is left out when it equals the first, so the same files are not tried
  // twice.
  if (!ec && (out.empty() || out.front() != exe.parent_path())) out.push_back(exe.parent_path());
  return out;
}

// "de_DE" then "de"; nothing for English or an empty request.
std::vector<std::string> Candidates(const std::string& lang) {
  std::vector<std::string> out;
  if (lang.empty() || lang == "C" || lang == "POSIX") return out;
  out.push_back(lang);
  auto us = lang.find('_');
  if (us != std::string::npos && us > 0) out.push_back(lang.substr(0, us));
  return out;
}

std::optional<MoCatalog> LoadCatalogue(State& s) {
  auto langs = Candidates(LanguageFromEnvironment());
  for (const auto& lang : langs) {
    for (const auto& base : BaseFolders()) {
      if (auto bytes = ReadFile(base / "locale" / lang / "LC_MESSAGES" / "default.mo")) {
        // A file that does not parse is passed over, and the search goes on with the next folder
        // or the embedded copy.
        if (auto cat = MoCatalog::Parse(*bytes)) return cat;
      }
    }
    if (auto it = s.embedded.find(lang); it != s.embedded.end()) {
      if (auto cat = MoCatalog::Parse(it->second)) return cat;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<MoCatalog> MoCatalog::Parse(std::string_view bytes) {
  auto u32 = [&](size_t off, bool swap, uint32_t& out) {
    // The offset is tested first, because the unsigned subtraction would wrap for one past the
    // end.
    if (off > bytes.size() || bytes.size() - off < 4) return false;
    uint32_t v;
    std::memcpy(&v, bytes.data() + off, 4);
    out = swap ? Swap(v) : v;
    return true;
  };
  uint32_t magic;
  if (!u32(0, false, magic)) return std::nullopt;
  bool swap;
  if (magic == kMagic) {
    swap = false;
  } else if (magic == kMagicSwapped) {
    swap = true;
  } else {
    return std::nullopt;
  }
  uint32_t revision, count, orig, trans;
  if (!u32(4, swap, revision) || !u32(8, swap, count) || !u32(12, swap, orig) || !u32(16, swap, trans))
    return std::nullopt;
  // The upper 16 bits are the major revision; 0 and 1 are accepted with any minor one.
  if ((revision >> 16) > 1) return std::nullopt;
  // A string: length and offset, with its zero byte inside the file.
  auto str = [&](size_t table, uint32_t i, std::string_view& out) {
    uint32_t len, off;
    if (!u32(table + size_t{i} * 8, swap, len) || !u32(table + size_t{i} * 8 + 4, swap, off)) return false;
    // Equality is refused too, which leaves room for the zero byte: in 100 bytes, offset 90 allows
    // length 9 but not 10.
    if (off > bytes.size() || bytes.size() - off <= len) return false;
    out = bytes.substr(off, len);
    return true;
  };
  // Each entry takes 8 bytes in a table, so a larger count cannot be true and is refused before
  // the loop.
  if (count > bytes.size() / 8) return std::nullopt;
  MoCatalog cat;
  for (uint32_t i = 0; i < count; ++i) {
    std::string_view id, tr;
    if (!str(orig, i, id) || !str(trans, i, tr)) return std::nullopt;
    if (id.empty()) continue;  // the header entry
    // Plural entries: the singular is the key, the first form its translation.
    id = id.substr(0, id.find('\0'));
    tr = tr.substr(0, tr.find('\0'));
    // Untranslated entries are left out so that Find misses them and Translate falls back to
    // English. The strings are copied, so the catalogue outlives bytes.
    if (!tr.empty()) cat.entries_.emplace(std::string(id), std::string(tr));
  }
  return cat;
}

const std::string* MoCatalog::Find(std::string_view msgid) const {
  auto it = entries_.find(msgid);
  return it == entries_.end() ? nullptr : &it->second;
}

std::string LanguageFromEnvironment() {
  for (const char* var : {"LANG", "LC_ALL", "LC_MESSAGES"}) {
    const char* v = std::getenv(var);
    if (!v || !*v) continue;
    std::string s = v;
    // "de_DE.UTF-8" and "de_DE@euro" both end up as "de_DE".
    s = s.substr(0, s.find('.'));
    s = s.substr(0, s.find('@'));
    return s;
  }
  return {};
}

void RegisterEmbeddedCatalogue(std::string_view lang, std::string_view mo_bytes) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.embedded[std::string(lang)] = mo_bytes;
  s.loaded = false;
}

std::string Translate(std::string_view english) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (!s.loaded) {
    s.catalog = LoadCatalogue(s);
    s.loaded = true;
  }
  if (s.catalog) {
    // Returned as a copy, since a Reload after the unlock destroys the catalogue's strings.
    if (const std::string* t = s.catalog->Find(english)) return *t;
  }
  return std::string(english);
}

void Reload() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.loaded = false;
  s.catalog.reset();
}

}  // namespace cvplatform::i18n
