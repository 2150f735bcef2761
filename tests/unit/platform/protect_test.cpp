/*
 * Checks that a text sealed under a value name opens again with the same name and the same key,
 * and is refused otherwise. The key lives in a file below the data folder: the first protect call
 * creates it and later calls reuse it. TempHome gives each test its own folder, so no key carries
 * over from one test to the next. DiagnosticCapture collects the log lines that the refusals
 * produce.
 */
#include "platform/protect/protect.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "support/diag_capture.h"
#include "support/temp_home.h"

namespace prot = cvplatform::protect;

namespace {

std::string ReadKeyFile() {
  std::ifstream in(prot::KeyFile(), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(Protect, RoundTripsAndNeverShowsTheClearText) {
  cvtest::TempHome home;
  for (std::string clear : {std::string(), std::string("s3cr3t p\xC3\xA4ss"), std::string(5000, 'x')}) {
    auto sealed = prot::protect("password", clear);
    ASSERT_TRUE(sealed);
    EXPECT_TRUE(prot::is_protected(*sealed));
    if (!clear.empty()) {
      // The empty text is left out because find("") succeeds at position 0 in any string.
      EXPECT_EQ(sealed->find(clear), std::string::npos);
    }
    EXPECT_EQ(prot::unprotect("password", *sealed), clear);
  }
  // A fresh nonce each time: the same clear text gives different texts.
  EXPECT_NE(prot::protect("password", "a"), prot::protect("password", "a"));
  EXPECT_FALSE(prot::is_protected("plain"));
}

TEST(Protect, KeyFileIsCreatedOncePrivately) {
  cvtest::TempHome home;
  ASSERT_TRUE(prot::protect("password", "x"));
  struct stat st {};
  ASSERT_EQ(::stat(prot::KeyFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  EXPECT_EQ(::stat(prot::KeyFile().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string key = ReadKeyFile();
  ASSERT_TRUE(prot::protect("password", "y"));
  // Replacing the key on a later call would make texts sealed earlier unreadable, so the bytes
  // must stay the same.
  EXPECT_EQ(ReadKeyFile(), key);
}

// Every way a protected text can fail to open gives nullopt and a line that
// names the value but never shows its content.
TEST(Protect, TextThatDoesNotOpenIsRefusedAndLoggedWithoutContent) {
  cvtest::TempHome home;
  cvtest::DiagnosticCapture diag;
  const std::string secret = "Tr0ub4dor&3";
  auto sealed = prot::protect("password", secret);
  ASSERT_TRUE(sealed);

  std::string tampered = *sealed;
  // Base64 padding takes at most two characters, so the third from the end carries data. Swapping
  // A for B, and anything else for A, guarantees a real change.
  tampered[tampered.size() - 3] = tampered[tampered.size() - 3] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(prot::unprotect("password", tampered));                          // damaged
  EXPECT_FALSE(prot::unprotect("proxypassword", *sealed));                      // other value name
  EXPECT_FALSE(prot::unprotect("password", std::string(prot::kMarker) + "!!"));  // not Base64
  EXPECT_FALSE(prot::unprotect("password", secret));                            // not protected at all

  // Another user's (or a replaced) key.
  std::filesystem::remove(prot::KeyFile());
  // With the file gone, this call creates a new key, so the text sealed above no longer matches
  // it.
  ASSERT_TRUE(prot::protect("other", "z"));
  EXPECT_FALSE(prot::unprotect("password", *sealed));

  // Five refusals came before: four with the first key and one with the new key, each leaving at
  // least one line.
  EXPECT_GE(diag.Lines().size(), 5u);
  EXPECT_NE(diag.Text().find("\"password\""), std::string::npos);
  // The secret itself was passed in as a text to open, so a message that quoted its input would be
  // caught here.
  EXPECT_EQ(diag.Text().find(secret), std::string::npos);
}

TEST(Protect, KeyFileOpenToOthersIsRefused) {
  cvtest::TempHome home;
  cvtest::DiagnosticCapture diag;
  auto sealed = prot::protect("password", "x");
  ASSERT_TRUE(sealed);
  ASSERT_EQ(::chmod(prot::KeyFile().c_str(), 0644), 0);
  // Sealing is refused as well as opening: an existing key with mode 0644 is neither used nor
  // silently replaced.
  EXPECT_FALSE(prot::protect("password", "x"));
  EXPECT_FALSE(prot::unprotect("password", *sealed));
  EXPECT_NE(diag.Text().find("not a private file"), std::string::npos);
}

}  // namespace
