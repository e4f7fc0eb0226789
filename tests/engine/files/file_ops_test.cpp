// Digests and atomic replacement of single files.
#include "files/file_ops.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <ostream>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "base/durable_files.h"
#include "test_support.h"
#ifndef _WIN32
#include "fifo_wait.h"
#endif

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::sha256_hex;
using test_support::TempDir;
using test_support::write_file;

constexpr std::size_t MIB = 1048576;

std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) {
    byte = static_cast<char>(random() & 0xff);
  }
  return bytes;
}

// ---- sha256_file ---------------------------------------------------------------------------

struct DigestCase {
  const char* name;
  std::size_t size;
  friend void PrintTo(const DigestCase& c, std::ostream* out) { *out << c.name; }
};

class Sha256FileTest : public ::testing::TestWithParam<DigestCase> {};

// The sizes around the 1 MiB block boundary are where a block loop drops or repeats bytes.
TEST_P(Sha256FileTest, MatchesIndependentDigest) {
  TempDir dir;
  const std::string content = random_bytes(GetParam().size, static_cast<unsigned>(GetParam().size));
  const fs::path file = dir / "data.bin";
  write_file(file, content);
  EXPECT_EQ(updater::sha256_file(file), sha256_hex(content));
}

INSTANTIATE_TEST_SUITE_P(Sizes, Sha256FileTest,
                         ::testing::Values(DigestCase{"empty", 0}, DigestCase{"small", 3},
                                           DigestCase{"one_block", MIB},
                                           DigestCase{"one_block_and_a_byte", MIB + 1},
                                           DigestCase{"several_blocks", 3 * MIB + 12345}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Sha256File, UnreadablePathRaisesNamingIt) {
  TempDir dir;
  fs::create_directories(dir / "a folder");
  for (const fs::path& path : {dir / "missing.bin", dir / "a folder"}) {
    try {
      updater::sha256_file(path);
      ADD_FAILURE() << "no error for " << path;
    } catch (const fs::filesystem_error& error) {
      EXPECT_NE(std::string(error.what()).find(path.string()), std::string::npos) << error.what();
      EXPECT_TRUE(error.code()) << error.what();
    }
  }
}

#ifndef _WIN32
// A FIFO gives its content only when a writer comes, which may be never, and a device gives
// endless or empty content: neither is hashed as a file, and neither makes the digest wait, also
// behind a link.
TEST(Sha256File, RefusesAFifoOrADeviceWithoutWaiting) {
  TempDir dir;
  const fs::path fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(fifo, dir / "link to a fifo");
  fs::create_symlink("/dev/null", dir / "link to a device");
  for (const fs::path& path : {fifo, dir / "link to a fifo", dir / "link to a device"}) {
    SCOPED_TRACE(path.filename().string());
    bool refused = false;
    const bool in_time = test_support::returns_without_a_writer(fifo, [&] {
      try {
        updater::sha256_file(path);
      } catch (const fs::filesystem_error& error) {
        refused = true;
        EXPECT_EQ(error.path1(), path);
      }
    });
    EXPECT_TRUE(in_time) << "the digest waited for a writer";
    EXPECT_TRUE(refused);
  }
}
#endif

// ---- replace_with_retry --------------------------------------------------------------------

struct ReplaceCase {
  const char* name;
  bool target_exists;
  double timeout;
  friend void PrintTo(const ReplaceCase& c, std::ostream* out) { *out << c.name; }
};

class ReplaceTest : public ::testing::TestWithParam<ReplaceCase> {};

TEST_P(ReplaceTest, MovesSourceOntoTarget) {
  TempDir dir;
  const fs::path source = dir / "staged" / "app.bin";
  const fs::path target = dir / "install" / "app.bin";
  write_file(source, "new content");
  fs::create_directories(target.parent_path());
  if (GetParam().target_exists) {
    write_file(target, "old content that is longer");
  }
  updater::replace_with_retry(source, target, GetParam().timeout);
  EXPECT_EQ(read_file(target), "new content");
  EXPECT_FALSE(fs::exists(source));
}

// A time-out of 0 or less still gets its attempts.
INSTANTIATE_TEST_SUITE_P(Targets, ReplaceTest,
                         ::testing::Values(ReplaceCase{"over_existing", true, 60.0},
                                           ReplaceCase{"into_missing", false, 60.0},
                                           ReplaceCase{"zero_timeout", true, 0.0},
                                           ReplaceCase{"negative_timeout", false, -5.0}),
                         [](const auto& info) { return std::string(info.param.name); });

struct FailureCase {
  const char* name;
  bool create_source;
  const char* target;  // relative to the scratch folder
  friend void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }
};

class ReplaceFailureTest : public ::testing::TestWithParam<FailureCase> {};

// Only a permission error is worth waiting for; any other error must end the update at once
// instead of after the whole time-out.
TEST_P(ReplaceFailureTest, FailsAtOnceNamingBothPaths) {
  TempDir dir;
  const fs::path source = dir / "staged.bin";
  if (GetParam().create_source) {
    write_file(source, "x");
  }
  const fs::path target = dir / GetParam().target;
  write_file(dir / "existing.bin", "old");
  write_file(dir / "non-empty folder" / "inside.txt", "keep");

  const auto start = std::chrono::steady_clock::now();
  try {
    // Long enough to tell a retried error from one that ends the call at once.
    updater::replace_with_retry(source, target, 5.0);
    ADD_FAILURE() << "no error";
  } catch (const fs::filesystem_error& error) {
    const std::string text = error.what();
    EXPECT_NE(text.find(source.string()), std::string::npos) << text;
    EXPECT_NE(text.find(target.string()), std::string::npos) << text;
    EXPECT_FALSE(error.code().message().empty());
    EXPECT_NE(text.find(error.code().message()), std::string::npos) << text;
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_LT(elapsed.count(), 0.5);
  EXPECT_EQ(read_file(dir / "existing.bin"), "old");
  EXPECT_EQ(read_file(dir / "non-empty folder" / "inside.txt"), "keep");
}

INSTANTIATE_TEST_SUITE_P(
    Errors, ReplaceFailureTest,
    ::testing::Values(FailureCase{"missing_source", false, "existing.bin"},
                      FailureCase{"target_is_a_folder", true, "non-empty folder"},
                      FailureCase{"target_folder_missing", true, "no such folder/app.bin"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- copy_file_with_metadata ---------------------------------------------------------------

#ifndef _WIN32
// Times far in the past, apart from each other and with nanoseconds, so that a copy that takes
// the time of copying, or one time for both, or whole seconds only, is told apart.
TEST(CopyFileWithMetadata, KeepsAccessAndModificationTimesAndPermissionBits) {
  TempDir dir;
  const fs::path source = dir / "source.bin";
  const fs::path destination = dir / "copy.bin";
  write_file(source, "content");
  write_file(destination, "older and longer content");
  fs::permissions(source, fs::perms(0640));
  const struct timespec times[2] = {{1000000000, 123456789}, {1100000000, 987654321}};
  ASSERT_EQ(utimensat(AT_FDCWD, source.c_str(), times, 0), 0);

  updater::copy_file_with_metadata(source, destination);

  // Before the content is read, which moves the access time forward.
  struct stat copied {};
  ASSERT_EQ(stat(destination.c_str(), &copied), 0);
  EXPECT_EQ(read_file(destination), "content");
  EXPECT_EQ(copied.st_atim.tv_sec, times[0].tv_sec);
  EXPECT_EQ(copied.st_atim.tv_nsec, times[0].tv_nsec);
  EXPECT_EQ(copied.st_mtim.tv_sec, times[1].tv_sec);
  EXPECT_EQ(copied.st_mtim.tv_nsec, times[1].tv_nsec);
  EXPECT_EQ(copied.st_mode & 07777, 0640u);
}
#endif

// ---- back_up_file ----------------------------------------------------------------------------

// What is at the backup's place before the backup is made: nothing, an earlier backup, or already
// a link to the installed file.
enum class BackupBefore { nothing, stale_file, same_file };

struct BackupCase {
  const char* name;
  BackupBefore before;
  friend void PrintTo(const BackupCase& c, std::ostream* out) { *out << c.name; }
};

class BackUpFileTest : public ::testing::TestWithParam<BackupCase> {};

// An installed file and the folder for its backup, in a scratch folder of their own.
struct InstalledAndBackup {
  TempDir dir;
  fs::path installed;
  fs::path backup;

  explicit InstalledAndBackup(const std::string& name)
      : installed(dir / name), backup(dir / "backup" / name) {
    write_file(installed, "installed content");
    fs::create_directories(backup.parent_path());
  }
};

TEST_P(BackUpFileTest, LeavesExactlyOneLinkToTheInstalledFile) {
  const InstalledAndBackup files("app.bin");
  const TempDir& dir = files.dir;
  const fs::path& installed = files.installed;
  const fs::path& backup = files.backup;
  if (GetParam().before == BackupBefore::stale_file) {
    write_file(backup, "an earlier run's backup");
  } else if (GetParam().before == BackupBefore::same_file) {
    fs::create_hard_link(installed, backup);
  }

  EXPECT_FALSE(updater::back_up_file(installed, backup)) << "a link reported as a copy";

  EXPECT_TRUE(fs::equivalent(installed, backup));
#ifndef _WIN32
  // The Windows C runtime's stat, which the standard library asks there, reports one link for
  // every file; the equivalence above already says that the backup is the installed file.
  EXPECT_EQ(fs::hard_link_count(installed), 2u);
#endif
  // No spare name beside the backup.
  EXPECT_EQ(std::distance(fs::directory_iterator(backup.parent_path()), fs::directory_iterator()),
            1);
  // The installed file replaced by a rename leaves the backup with the old content.
  write_file(dir / "new.bin", "new content");
  updater::replace_with_retry(dir / "new.bin", installed);
  EXPECT_EQ(read_file(backup), "installed content");
  EXPECT_EQ(read_file(installed), "new content");
}

INSTANTIATE_TEST_SUITE_P(Before, BackUpFileTest,
                         ::testing::Values(BackupCase{"nothing", BackupBefore::nothing},
                                           BackupCase{"stale_file", BackupBefore::stale_file},
                                           BackupCase{"same_file", BackupBefore::same_file}),
                         [](const auto& info) { return std::string(info.param.name); });

// A read-only file has its backup copied, whatever the platform does with its links (on Windows
// a link would share the mark); the copy says so, since its content is then its own to write
// through, and it can be written through although it is read-only.
TEST(BackUpFile, AReadOnlyFileIsBackedUpByACopyThatCanBeWrittenThrough) {
  const InstalledAndBackup files("readonly.dll");
  const fs::path& installed = files.installed;
  const fs::path& backup = files.backup;
  fs::permissions(installed,
                  fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);

  const bool copied = updater::back_up_file(installed, backup);
#ifdef _WIN32
  EXPECT_TRUE(copied) << "a read-only file backed up by a link";
#else
  EXPECT_FALSE(copied) << "a link reported as a copy";
#endif
  EXPECT_NO_THROW(updater::flush_file(backup));
  EXPECT_EQ(read_file(backup), "installed content");
  EXPECT_EQ(fs::status(backup).permissions() & fs::perms::owner_write, fs::perms::none)
      << "the flush took the read-only mark off";
}

TEST(BackUpFile, AMissingInstalledFileFailsNamingBothPaths) {
  const TempDir dir;
  try {
    updater::back_up_file(dir / "missing.bin", dir / "backup.bin");
    FAIL() << "no error";
  } catch (const fs::filesystem_error& error) {
    EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
    EXPECT_EQ(error.path1(), dir / "missing.bin");
    EXPECT_EQ(error.path2(), dir / "backup.bin");
  }
  EXPECT_FALSE(fs::exists(dir / "backup.bin"));
}

// ---- restore_from_backup -----------------------------------------------------------------------

#ifndef _WIN32
struct StatusOf {
  ino_t inode;
  uid_t owner;
  mode_t mode;
};

StatusOf status_of(const fs::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    throw fs::filesystem_error("lstat", path, std::error_code(errno, std::generic_category()));
  }
  return {status.st_ino, status.st_uid, status.st_mode};
}

// Where the volume takes hard links, the restored file is the installed file itself: same inode,
// so also the same owner, mode and extended attributes; whatever stands at the target (the new
// content, or nothing after a deletion) gives way, and no spare name stays beside it.
TEST(RestoreFromBackup, BringsBackTheInstalledFileItselfWhereTheVolumeTakesLinks) {
  for (const bool target_deleted : {false, true}) {
    SCOPED_TRACE(target_deleted ? "target deleted" : "target replaced");
    const TempDir dir;
    const fs::path installed = dir / "app" / "tool";
    const fs::path backup = dir / "backup" / "tool";
    write_file(installed, "installed content");
    fs::create_directories(backup.parent_path());
    fs::permissions(installed, fs::perms(0750));
    const bool has_attribute = ::setxattr(installed.c_str(), "user.origin", "installer", 9, 0) == 0;
    constexpr uid_t NOBODY = 65534;
    const bool as_root = ::geteuid() == 0;
    if (as_root) {
      ASSERT_EQ(::chown(installed.c_str(), NOBODY, NOBODY), 0);
    }
    const StatusOf before = status_of(installed);
    updater::back_up_file(installed, backup);
    if (target_deleted) {
      fs::remove(installed);
    } else {
      write_file(dir / "new", "new content");
      fs::rename(dir / "new", installed);
    }

    updater::restore_from_backup(backup, installed);

    const StatusOf after = status_of(installed);
    EXPECT_EQ(read_file(installed), "installed content");
    EXPECT_EQ(after.inode, before.inode);
    EXPECT_EQ(after.mode, before.mode);
    if (as_root) {
      EXPECT_EQ(after.owner, NOBODY);
    }
    if (has_attribute) {
      char value[16] = {};
      EXPECT_EQ(::getxattr(installed.c_str(), "user.origin", value, sizeof value), 9);
      EXPECT_STREQ(value, "installer");
    }
    EXPECT_EQ(
        std::distance(fs::directory_iterator(installed.parent_path()), fs::directory_iterator()),
        1);
    EXPECT_EQ(read_file(backup), "installed content");
  }
}

// Restoring over a target that never changed (its replacement failed) leaves it as it was, with
// no spare name beside it: renaming a name over another name of the same file does nothing.
TEST(RestoreFromBackup, OverATargetThatNeverChangedLeavesNoSpareName) {
  const TempDir dir;
  write_file(dir / "app" / "tool", "installed content");
  fs::create_directories(dir / "backup");
  updater::back_up_file(dir / "app" / "tool", dir / "backup" / "tool");

  updater::restore_from_backup(dir / "backup" / "tool", dir / "app" / "tool");

  EXPECT_EQ(read_file(dir / "app" / "tool"), "installed content");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "app"), fs::directory_iterator()), 1);
}

// A symbolic link is saved as the link itself and comes back as the same link, whatever it leads
// to: nothing would be wrong with a copy of what it leads to only while that stays the same.
TEST(RestoreFromBackup, ALinkComesBackAsTheSameLink) {
  struct Case {
    const char* name;
    std::string target;
  };
  const TempDir outside;
  write_file(outside / "data.txt", "data");
  const std::vector<Case> cases = {
      {"relative, to a file beside it", "libfoo.so.1"},
      {"absolute", (outside / "data.txt").string()},
      {"to a folder", "plugins"},
      {"to nothing", "missing.so.2"},
  };
  for (const Case& c : cases) {
    for (const bool target_deleted : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (target_deleted ? ", deleted" : ", replaced"));
      const TempDir dir;
      write_file(dir / "app" / "libfoo.so.1", "library");
      fs::create_directories(dir / "app" / "plugins");
      fs::create_directories(dir / "backup");
      const fs::path link = dir / "app" / "libfoo.so";
      fs::create_symlink(c.target, link);

      EXPECT_FALSE(updater::back_up_file(link, dir / "backup" / "libfoo.so"))
          << "a link reported as a copy";
      if (target_deleted) {
        fs::remove(link);
      } else {
        write_file(dir / "new", "new content");
        fs::rename(dir / "new", link);
      }
      updater::restore_from_backup(dir / "backup" / "libfoo.so", link);

      ASSERT_TRUE(fs::is_symlink(link));
      EXPECT_EQ(fs::read_symlink(link), fs::path(c.target));
      EXPECT_EQ(read_file(dir / "app" / "libfoo.so.1"), "library");
      EXPECT_EQ(std::distance(fs::directory_iterator(dir / "app"), fs::directory_iterator()), 3);
    }
  }
  EXPECT_EQ(read_file(outside / "data.txt"), "data");
}
#endif

}  // namespace
