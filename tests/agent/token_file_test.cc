// The token file is refused when group or others may access it.

#include "orvex/agent/token_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

namespace orvex::agent {
namespace {

// The file written by SetUp holds this value with blanks around it, while the tests expect exactly
// this text back, so a successful read also shows that surrounding whitespace is stripped.
constexpr const char* kToken = "tok-7c1d-secret";

class TokenFileTest : public ::testing::Test {
 protected:
  // mkdtemp writes the unique suffix into its argument, so the template must be a writable array
  // and not a pointer to a literal.
  void SetUp() override {
    char tmpl[] = "/tmp/orvex-token-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/node.token";
    // The temporary stream closes at the end of the statement, so the bytes are on file before a
    // test reads them.
    std::ofstream(path_) << "  " << kToken << "\n";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_, path_;
};

TEST_F(TokenFileTest, ModesGroupOrOthersMayAccessAreRefused) {
  // The bits that decide are 077: 0640 leaves 040 and is refused, while 0700 leaves 0 and passes
  // although it is not 0600. With allowOpen set, even 0666 is read.
  struct Case {
    mode_t mode;
    bool allowOpen;
    bool ok;
  } cases[] = {
      {0600, false, true}, {0400, false, true},  {0700, false, true},  {0640, false, false},
      {0644, false, false}, {0604, false, false}, {0620, false, false}, {0602, false, false},
      {0644, true, true},  {0666, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("mode {:04o} allowOpen {}", c.mode, c.allowOpen));
    ASSERT_EQ(::chmod(path_.c_str(), c.mode), 0);
    auto got = ReadTokenFile(path_, c.allowOpen);
    if (c.ok) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, kToken);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(),
                fmt::format("token file \"{}\" is accessible by group or others (mode {:04o}): chmod 600 it, or "
                            "pass --allow-open-token-file",
                            path_, c.mode));
    }
  }
}

TEST_F(TokenFileTest, UnreadableAndOversizedFilesAreErrorsWithoutTheToken) {
  auto missing = ReadTokenFile(dir_ + "/none", false);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "cannot read token file \"" + dir_ + "/none\": No such file or directory");

  // One byte over the limit, under mode 0600, so that size is the sole ground for refusal.
  std::ofstream(path_) << std::string(kTokenFileLimit + 1, 'k');
  ASSERT_EQ(::chmod(path_.c_str(), 0600), 0);
  auto big = ReadTokenFile(path_, false);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().Message(), "token file \"" + path_ + "\" is larger than 64 KiB");
}

}  // namespace
}  // namespace orvex::agent
