// One holder of the lock at a time; a lock that cannot be tried counts as the first copy.
#include "platform/TSingleInstance.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "tests/support/TSandbox.h"
#include "tests/support/TScopedEnvironment.h"

namespace fetchwell {
namespace {

using TSingleInstanceTest = test::TSandbox;
using test::TScopedEnvironment;

// A second lock on the same path is refused while the first is held and granted once the first is
// destroyed.
TEST_F(TSingleInstanceTest, SecondHolderIsRefusedUntilTheFirstGoes) {
  const std::string path = Dir() + "/SingleApp";
  auto first = std::make_unique<TSingleInstance>(path);
  EXPECT_TRUE(first->IsFirst());
  EXPECT_FALSE(TSingleInstance(path).IsFirst());
  EXPECT_TRUE(first->IsFirst());  // the refused one leaves the first untouched
  // Destroying the first holder releases the lock.
  first.reset();
  EXPECT_TRUE(TSingleInstance(path).IsFirst());
}

TEST_F(TSingleInstanceTest, AnotherProcessIsRefused) {
  const std::string path = Dir() + "/SingleApp";
  TSingleInstance first(path);
  ASSERT_TRUE(first.IsFirst());
  // The child exits 0 when refused and 1 if it got the lock.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(TSingleInstance(path).IsFirst() ? 1 : 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(TSingleInstanceTest, LockThatCannotBeTriedCountsAsFirst) {
  // The missing folder means the lock file cannot be opened, and the instance counts as first.
  EXPECT_TRUE(TSingleInstance(Dir() + "/missing/SingleApp").IsFirst());
}

TEST_F(TSingleInstanceTest, DefaultLockLivesInTheRuntimeFolderElseTheCache) {
  TScopedEnvironment environment;
  environment.Set("XDG_RUNTIME_DIR", Dir());
  environment.Set("XDG_CACHE_HOME", Dir() + "/cache");
  EXPECT_EQ(TSingleInstance::DefaultLockPath(), Dir() + "/SingleApp");
  environment.Unset("XDG_RUNTIME_DIR");
  // Without XDG_RUNTIME_DIR the lock moves to the cache folder, which is created along the way.
  EXPECT_EQ(TSingleInstance::DefaultLockPath(), Dir() + "/cache/SingleApp");
  EXPECT_TRUE(std::filesystem::is_directory(Dir() + "/cache"));
}

}  // namespace
}  // namespace fetchwell
