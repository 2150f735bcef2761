/*
 * Checks how compiled gettext catalogues are parsed and how a translation is chosen from the
 * environment. Msgfmt turns the German source into catalogue bytes, which go either straight to
 * the parser or into the registry of built-in catalogues under a language name. The language tests
 * follow a fixed order: register, set the variables through EnvVar, call Reload, then ask
 * Translate. Registered catalogues and the loaded language are shared by the whole process, so
 * these tests call Reload once more before they end.
 */
#include "platform/i18n/i18n.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using cvplatform::i18n::MoCatalog;

// Builds a catalogue from the German .po with GNU msgfmt.
std::string Msgfmt(const std::string& endianness) {
  // Byte order and process id in the name keep test processes running side by side from
  // overwriting each other's output.
  fs::path out = fs::temp_directory_path() / ("cvlink-i18n-" + endianness + "-" + std::to_string(::getpid()) + ".mo");
  std::string cmd = "msgfmt --endianness=" + endianness + " -o '" + out.string() + "' '" CVLINK_SOURCE_DIR "/locale/de.po'";
  // A failed or missing msgfmt shows up as an empty string, which callers can assert on.
  if (std::system(cmd.c_str()) != 0) return {};
  std::ifstream in(out, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  fs::remove(out);
  return ss.str();
}

// Sets a variable for the length of a scope, or unsets it when value is null, and restores the
// earlier state at the end. had_ is kept apart from old_ because a variable set to an empty text
// is not the same as an unset one. The name is held as a pointer and must outlive the object;
// string literals do.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    // The old value is copied before setenv runs, because the pointer from getenv may not survive
    // the change.
    if (const char* old = std::getenv(name)) had_ = true, old_ = old;
    if (value) ::setenv(name, value, 1); else ::unsetenv(name);
  }
  ~EnvVar() {
    if (had_) ::setenv(name_, old_.c_str(), 1); else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

TEST(I18n, ReadsCataloguesOfBothByteOrders) {
  for (const char* order : {"little", "big"}) {
    SCOPED_TRACE(order);
    std::string bytes = Msgfmt(order);
    ASSERT_FALSE(bytes.empty());
    auto cat = MoCatalog::Parse(bytes);
    ASSERT_TRUE(cat);
    ASSERT_TRUE(cat->Find("Credentials"));
    EXPECT_EQ(*cat->Find("Credentials"), "Authenfizierung");
    EXPECT_EQ(*cat->Find("Please restart your Outlook!"), "Bitte starten Sie Outlook neu!");
    EXPECT_EQ(cat->Find("no such text"), nullptr);
    EXPECT_EQ(cat->Find(""), nullptr);  // the header entry is no translation
  }
}

TEST(I18n, RefusesDamagedCatalogues) {
  std::string bytes = Msgfmt("little");
  ASSERT_FALSE(bytes.empty());
  EXPECT_FALSE(MoCatalog::Parse(""));
  EXPECT_FALSE(MoCatalog::Parse("not a catalogue at all"));
  EXPECT_FALSE(MoCatalog::Parse(bytes.substr(0, bytes.size() / 2)));  // strings cut off
  std::string huge = bytes;
  // Bytes 8 to 11 of a .mo file hold the number of entries; all ones claims 4294967295 of them,
  // far more than the file can contain.
  huge[8] = huge[9] = huge[10] = huge[11] = '\xff';  // absurd entry count
  EXPECT_FALSE(MoCatalog::Parse(huge));
}

TEST(I18n, LanguageFromLangWithFallbackToTheBareLanguage) {
  static const std::string de = Msgfmt("little");
  ASSERT_FALSE(de.empty());
  cvplatform::i18n::RegisterEmbeddedCatalogue("de", de);
  struct Case {
    const char* lang;
    const char* expected;
  } cases[] = {
      {"de_DE.UTF-8", "Authenfizierung"},
      {"de", "Authenfizierung"},
      {"de_AT@euro", "Authenfizierung"},
      {"en_US.UTF-8", "Credentials"},
      {"C", "Credentials"},
      {"", "Credentials"},
  };
  // Both variables normally take precedence over LANG, so they are removed to let the cases below
  // decide.
  EnvVar all("LC_ALL", nullptr), messages("LC_MESSAGES", nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang);
    // Must be set before Reload; it is restored at the end of each round.
    EnvVar lang("LANG", c.lang);
    cvplatform::i18n::Reload();
    EXPECT_EQ(cvplatform::i18n::Translate("Credentials"), c.expected);
  }
  cvplatform::i18n::Reload();
}

TEST(I18n, ACatalogueBesideTheProgramComesBeforeTheBuiltInOne) {
  // This test program holds the translation code, so its folder is searched.
  fs::path dir = fs::read_symlink("/proc/self/exe").parent_path() / "locale" / "xx" / "LC_MESSAGES";
  fs::create_directories(dir);
  fs::path po = dir / "default.po";
  std::ofstream(po) << "msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\n\n"
                       "msgid \"Credentials\"\nmsgstr \"Beside\"\n";
  ASSERT_EQ(std::system(("msgfmt -o '" + (dir / "default.mo").string() + "' '" + po.string() + "'").c_str()), 0);
  static const std::string builtin = Msgfmt("little");
  cvplatform::i18n::RegisterEmbeddedCatalogue("xx", builtin);
  // No catalogue is named xx_YY, so both the folder and the built-in one are reached through the
  // bare language xx.
  EnvVar all("LC_ALL", nullptr), lang("LANG", "xx_YY.UTF-8");
  cvplatform::i18n::Reload();
  EXPECT_EQ(cvplatform::i18n::Translate("Credentials"), "Beside");
  // Going up two levels from LC_MESSAGES gives the locale folder; just its xx branch is removed,
  // and other languages there stay.
  fs::remove_all(dir.parent_path().parent_path() / "xx");
  cvplatform::i18n::Reload();
  EXPECT_EQ(cvplatform::i18n::Translate("Credentials"), "Authenfizierung");  // the built-in one
  cvplatform::i18n::Reload();
}

}  // namespace
