// Any bytes as a delta package, extracted into "work/target" of a scratch folder that also holds
// sentinel files beside the target, one level up and beside the package. Whatever the archive
// holds and whether extraction succeeds or fails:
// - nothing outside "work/target" was created, removed or changed (the package included);
// - nothing inside "work/target" is a link or anything but a regular file or a folder;
// - an out-of-bounds refusal carries its message and left "work/target" empty;
// - any other failure is a std::exception with a message.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/update_error.h"
#include "files/tree_difference.h"
#include "fuzz_support.h"
#include "package/safe_extract.h"

namespace {

namespace fs = std::filesystem;
using fuzz_support::fail;

constexpr std::string_view OUT_OF_BOUNDS_MESSAGE = "差分包包含越界路径。";

struct Layout {
  fs::path root;
  fs::path package;
  fs::path target;
};

const Layout& layout() {
  static const fuzz_support::ScratchFolder scratch("extract");
  static const Layout paths = [] {
    const fs::path root = scratch.path();
    fs::create_directories(root / "work" / "target");
    fs::create_directories(root / "work" / "outside" / "inner");
    fuzz_support::write_bytes(root / "work" / "outside" / "sentinel.txt", "beside the target");
    fuzz_support::write_bytes(root / "work" / "outside" / "inner" / "deeper.txt", "deeper");
    fuzz_support::write_bytes(root / "sentinel.txt", "two levels up");
    // A link beside the target that points into "outside": following it would change a sentinel.
    fs::create_directory_symlink("outside", root / "work" / "link_to_outside");
    return Layout{root, root / "package.zip", root / "work" / "target"};
  }();
  return paths;
}

void check_target(const fs::path& target) {
  std::error_code error;
  auto it = fs::recursive_directory_iterator(target, fs::directory_options::none, error);
  for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    const fs::file_type type = fs::symlink_status(it->path()).type();
    if (type == fs::file_type::symlink) {
      fail("extraction created a link", it->path().string());
    }
    if (type != fs::file_type::regular && type != fs::file_type::directory) {
      fail("extraction created something that is neither a file nor a folder", it->path().string());
    }
  }
  if (error) {
    fail("the target folder cannot be listed after extraction", error.message());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Layout& paths = layout();
  fuzz_support::clear_folder(paths.target);
  fuzz_support::write_bytes(paths.package,
                            std::string_view(reinterpret_cast<const char*>(data), size));
  const std::map<std::string, std::string> before = fuzz_support::listing(paths.root, paths.target);

  try {
    updater::safe_extract(paths.package, paths.target);
  } catch (const updater::UpdateApplyError& error) {
    if (error.what() != OUT_OF_BOUNDS_MESSAGE) {
      fail("a refusal with a message other than the out-of-bounds one", error.what());
    }
    if (!fs::is_directory(paths.target) || !fs::is_empty(paths.target)) {
      fail("an out-of-bounds package had something extracted first");
    }
  } catch (const std::exception& error) {
    if (std::string_view(error.what()).empty()) {
      fail("an error without a message");
    }
  }

  if (fs::is_symlink(paths.target) || !fs::is_directory(paths.target)) {
    fail("the target folder itself was replaced");
  }
  const std::map<std::string, std::string> after = fuzz_support::listing(paths.root, paths.target);
  const std::vector<updater::TreeChange> changes =
      updater::tree_difference(before, after, std::equal_to<>());
  if (!changes.empty()) {
    std::string detail;
    for (const updater::TreeChange& change : changes) {
      detail += change.kind == updater::TreeChange::Kind::missing   ? " removed: "
                : change.kind == updater::TreeChange::Kind::changed ? " changed: "
                                                                    : " created: ";
      detail += change.name;
    }
    fail("extraction touched something outside the target folder", detail);
  }
  check_target(paths.target);
  return 0;
}
