// What the process tests of both platforms share: counted process facilities, the install tree
// that a clean-up starts from, and the few platform pieces that each platform's test file
// defines for the shared tests (process_wait_test.cpp, cleanup_test.cpp).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "process/process_control.h"
#include "process/process_wait.h"
#include "test_support.h"

namespace process_tests {

namespace fs = std::filesystem;

inline const std::string WAITING_MESSAGE = "正在等待主程序安全退出…";
inline const std::string TIMEOUT_MESSAGE = "等待主程序退出超时。";

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Reports {
  std::vector<std::pair<int, std::string>> list;
  updater::ProgressCallback callback() {
    return [this](int percent, const std::string& message) { list.emplace_back(percent, message); };
  }
};

// The system's facilities with every call counted; the query can be taken away or made to fail.
struct CountedFacilities {
  enum class Query { system, absent, failing };

  std::atomic<int> queries{0};
  std::atomic<int> probes{0};
  std::atomic<int> pauses{0};

  updater::detail::ProcessWaitFacilities make(
      Query kind = Query::system, std::optional<updater::detail::ExistenceProbe> probe = {}) {
    const updater::detail::ProcessWaitFacilities system =
        updater::detail::system_process_facilities();
    updater::detail::ProcessWaitFacilities counted;
    switch (kind) {
      case Query::system:
        counted.query = [this, query = system.query](std::int64_t pid) {
          ++queries;
          return query(pid);
        };
        break;
      case Query::failing:
        counted.query = [this](std::int64_t) -> bool {
          ++queries;
          throw std::runtime_error("process information unavailable");
        };
        break;
      case Query::absent:
        break;
    }
    counted.probe = [this, probe = probe.value_or(system.probe)](std::int64_t pid) {
      ++probes;
      return probe(pid);
    };
    counted.pause = [this, pause = system.pause] {
      ++pauses;
      pause();
    };
    return counted;
  }
};

using Query = CountedFacilities::Query;

inline std::string query_name(Query kind) {
  switch (kind) {
    case Query::system:
      return "system_query";
    case Query::absent:
      return "probe_only";
    case Query::failing:
      return "system_query_failing";
  }
  return "unknown";
}

// An answer of the existence probe, as the platform's error code, and whether the wait goes on.
struct ProbeCase {
  const char* name;
  int os_error;
  bool keeps_waiting;
  friend void PrintTo(const ProbeCase& c, std::ostream* out) { *out << c.name; }
};

// ---- defined by each platform's test file -------------------------------------------------

// A process of this test that sleeps for `seconds`, ended at the end of the scope.
class SleepingProcess {
 public:
  explicit SleepingProcess(double seconds);
  ~SleepingProcess();
  SleepingProcess(const SleepingProcess&) = delete;
  SleepingProcess& operator=(const SleepingProcess&) = delete;

  std::int64_t pid() const;
  bool still_running() const;

 private:
  struct Process;
  std::unique_ptr<Process> process_;
};

// The id of a process that has ended and been collected: no process has it now.
std::int64_t id_of_an_ended_process();
// This test program's own process id.
std::int64_t own_process_id();
// The probe's answers on this platform: the process exists, exists but belongs to another user,
// does not exist, and an error that says nothing about it.
std::vector<ProbeCase> probe_cases();

// ---- cleanup_successful_update --------------------------------------------------------------

// An install directory after a successful update, with leftovers of this run and earlier ones.
struct InstallTree {
  test_support::TempDir dir;
  fs::path install = dir / updater::path_from_utf8("Ostrelle 应用");
  fs::path assets = install / "assets";
  fs::path cache = assets / "update_cache";
  fs::path backup_root = assets / "update_backup";
  fs::path work_root = assets / ".update_work";

  InstallTree() {
    test_support::write_file(install / "Ostrelle.exe", "installed");
    test_support::write_file(assets / "config.json", "{}");
    test_support::write_file(cache / "older.zip", "old package");
    test_support::write_file(backup_root / "1700000000" / "Ostrelle.exe", "backup");
    test_support::write_file(backup_root / "1700000100" / "lib" / "x.dll", "backup");
    test_support::write_file(work_root / "varnel_update_leftover" / "staged" / "y.bin", "work");
  }

  void expect_leftovers_removed_and_install_kept() const {
    EXPECT_FALSE(fs::exists(fs::symlink_status(cache)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(backup_root)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(work_root)));
    EXPECT_EQ(test_support::read_file(install / "Ostrelle.exe"), "installed");
    EXPECT_EQ(test_support::read_file(assets / "config.json"), "{}");
  }
};

struct PackageCase {
  const char* name;
  const char* package;  // UTF-8, from the scratch folder; "install link" leads to the install
  bool package_kept;
  friend void PrintTo(const PackageCase& c, std::ostream* out) { *out << c.name; }
};

// Instantiated with the places every platform knows in cleanup_test.cpp, and with a platform's
// own spellings of them in its test file.
class CleanupPackage : public ::testing::TestWithParam<PackageCase> {};

}  // namespace process_tests
