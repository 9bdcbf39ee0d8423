// A token file that is not safe to use ends the start, and is left as it
// is: one others may read or change, one another account owns, a link.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "corvane/env_testing.h"
#include "internal/daemon/daemon_token.h"

namespace vantrel::daemon {
namespace {

namespace fs = std::filesystem;

TEST(tokenResolve, AnUnsafeFileIsRefusedAndLeftAsItIs) {
  // 43 characters from the allowed set pass tokenShapeCheck, so a refusal below comes from the
  // state of the file, not from its content.
  const std::string token(43, 't');
  struct Case {
    std::string name;
    mode_t mode;
    bool link;
    bool otherOwner;
    std::string says;
  };
  // The mode check masks with 077: 0640 leaves 040 and 0602 leaves 002, and either is enough to
  // refuse. The last two rows use 0600 to get past that mask, so the link and the owner are what
  // is tested.
  const Case cases[] = {
      {"readable by the group", 0640, false, false, "may be read or changed by other accounts (mode 0640)"},
      {"readable by everyone", 0644, false, false, "(mode 0644)"},
      {"writable by others", 0602, false, false, "(mode 0602)"},
      {"a link to a good file", 0600, true, false, "read the panel's token"},
      {"another account's", 0600, false, true, "belongs to "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.otherOwner && ::geteuid() != 0) {
      std::cout << "skipped: giving a file to another account needs root\n";
      continue;
    }
    corvane::testing::ScratchDir tmp("vantrel-token-");
    const fs::path file = tmp.path / "panel-token";
    const fs::path target = c.link ? tmp.path / "elsewhere" : file;
    { std::ofstream(target) << token << "\n"; }
    // Set explicitly, since the mode of a file the stream creates depends on the umask.
    ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);
    if (c.link) fs::create_symlink(target, file);
    if (c.otherOwner) {
      // Runs only as root, so uid 65534 differs from the effective uid 0 that tokenFileRead
      // compares with.
      ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    }

    auto r = tokenResolve("", tmp.path.string());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find(c.says), std::string::npos) << r.error().text();
    EXPECT_EQ(r.error().text().find(token), std::string::npos) << "the error shows the token";
    struct stat st {};
    // stat follows links, so the target's own mode is what gets compared.
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode) << "the file was changed";
    EXPECT_EQ(fs::is_symlink(file), c.link);
  }
}

}  // namespace
}  // namespace vantrel::daemon
