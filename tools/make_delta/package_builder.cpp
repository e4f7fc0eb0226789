#include "package_builder.h"

#include <future>
#include <set>
#include <stdexcept>
#include <system_error>

#include "base/path_resolve.h"
#include "base/text.h"
#include "base/update_error.h"
#include "bsdiff_generate.h"
#include "deflate_size.h"
#include "file_io.h"
#include "files/file_ops.h"
#include "manifest_writer.h"
#include "package/manifest.h"
#include "package/path_rules.h"
#include "package_verify.h"
#include "patch/patch_files.h"
#include "path_filter.h"
#include "tree_walk.h"
#include "zip_writer.h"

namespace updater::make_delta {

namespace fs = std::filesystem;

namespace {

// Removes the half-written package unless the build got to the end.
class PartialFile {
 public:
  explicit PartialFile(fs::path path) : path_(std::move(path)) {}
  ~PartialFile() {
    if (!kept_) {
      std::error_code ignored;
      fs::remove(path_, ignored);
    }
  }
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;

  const fs::path& path() const { return path_; }
  void keep() { kept_ = true; }

 private:
  fs::path path_;
  bool kept_ = false;
};

// Where the package is written: it takes the output's name, replacing a link there rather than
// writing through it, so only the folder is resolved (with the engine's own resolution, which
// follows junctions on Windows too).
fs::path _written_place(const fs::path& output) {
  const fs::path whole = fs::absolute(output);
  return resolve_path(whole.parent_path()) / whole.filename();
}

bool _lies_within(const fs::path& resolved_path, const fs::path& folder) {
  const fs::path resolved_folder = resolve_path(folder);
  auto inner = resolved_path.begin();
  for (auto outer = resolved_folder.begin(); outer != resolved_folder.end(); ++outer, ++inner) {
    if (outer->empty()) {
      continue;  // the empty last element of a folder path that ends in a separator
    }
    if (inner == resolved_path.end() || *inner != *outer) {
      return false;
    }
  }
  return true;
}

// The updater renames new files into place before it deletes anything, and it never removes a
// folder, so a path that is a file in one release and a folder in the other cannot be updated.
void _refuse_kind_changes(const ReleaseTree& old_tree, const ReleaseTree& new_tree) {
  for (const auto& [relative, file] : new_tree.files) {
    if (old_tree.all_folders.contains(relative)) {
      throw std::runtime_error(relative +
                               " is a folder in the old release and a file in the new "
                               "one; the updater cannot replace a folder with a file");
    }
    for (std::size_t slash = relative.find('/'); slash != std::string::npos;
         slash = relative.find('/', slash + 1)) {
      const std::string folder = relative.substr(0, slash);
      if (old_tree.all_files.contains(folder)) {
        throw std::runtime_error(folder +
                                 " is a file in the old release and a folder in the new "
                                 "one (it holds " +
                                 relative +
                                 "); the updater cannot replace a "
                                 "file with a folder");
      }
    }
  }
}

// A link needs nothing in the package when it is the same in both releases: the updater leaves
// it as it is installed. Any other link would leave the installation unlike the new release, and
// the package cannot carry one. Returns how many links are the same in both.
std::size_t _check_links(const ReleaseTree& old_tree, const ReleaseTree& new_tree) {
  const auto refuse = [](const ReleaseLink& link, const std::string& what) {
    throw std::runtime_error(utf8_of(link.path) + " is a symbolic link" + what +
                             "; a package carries regular files only (leave it out with "
                             "--exclude if the release does not need it)");
  };
  std::size_t same = 0;
  for (const auto& [relative, link] : new_tree.links) {
    const auto old_link = old_tree.links.find(relative);
    if (old_link == old_tree.links.end()) {
      refuse(link, " in the new release only");
    }
    if (!link.text || !old_link->second.text) {
      refuse(link.text ? old_link->second : link, " whose target cannot be read");
    }
    if (*link.text != *old_link->second.text) {
      refuse(link, " that leads elsewhere in the new release (" + *old_link->second.text +
                       " in the old one, " + *link.text + " in the new one)");
    }
    ++same;
  }
  for (const auto& [relative, link] : old_tree.links) {
    if (!new_tree.links.contains(relative)) {
      refuse(link, " in the old release only");
    }
  }
  return same;
}

// The launch file as the manifest will name it, after making sure the new release has it: the
// updater fails every update whose launch file is missing afterwards.
std::optional<std::string> _checked_launch_path(const PackageOptions& options,
                                                const ReleaseTree& new_tree) {
  const std::string value = options.launch_path.value_or(std::string(DEFAULT_LAUNCH_PATH));
  RelativePath relative;
  try {
    relative = safe_relative(std::string_view(value));
  } catch (const UpdateApplyError& refusal) {
    throw std::runtime_error("the launch path " + value +
                             " is refused by the updater: " + refusal.what());
  }
  const std::string normalized = relative.generic_text();
  if (!new_tree.files.contains(normalized)) {
    throw std::runtime_error(
        "the launch file " + normalized + " is not among the files of the new release" +
        (options.launch_path ? "" : " (name the release's launch file with --launch-path)"));
  }
  if (!options.launch_path) {
    return std::nullopt;
  }
  return normalized;
}

void _warn(const BuildHooks& hooks, const std::string& text) {
  if (hooks.warning) {
    hooks.warning(text);
  }
}

std::span<const std::uint8_t> _bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

PackageSummary build_package(const PackageOptions& options, const BuildHooks& hooks) {
  for (const fs::path* folder : {&options.old_dir, &options.new_dir}) {
    if (_lies_within(_written_place(options.output), *folder)) {
      throw std::runtime_error("the package " + utf8_of(options.output) +
                               " must not be written inside the release folder " +
                               utf8_of(*folder));
    }
  }
  const ExcludeList excludes(options.excludes);
  const ReleaseTree old_tree = walk_release_tree(options.old_dir, excludes);
  const ReleaseTree new_tree = walk_release_tree(options.new_dir, excludes);

  PackageSummary summary;
  std::set<std::string> refused_paths;
  for (const ReleaseTree* tree : {&old_tree, &new_tree}) {
    for (const auto& [relative, reason] : tree->refused) {
      if (refused_paths.insert(relative).second) {
        _warn(hooks, "skipping " + relative + ": " + reason);
      }
    }
  }
  summary.refused = refused_paths.size();
  summary.links_unchanged = _check_links(old_tree, new_tree);
  _refuse_kind_changes(old_tree, new_tree);

  PackageManifest manifest;
  manifest.base_version_code = options.base_version_code;
  manifest.launch_path = _checked_launch_path(options, new_tree);

  BuildProgress progress;
  std::set<std::string> all_paths;
  for (const auto& [relative, file] : old_tree.files) {
    all_paths.insert(relative);
  }
  for (const auto& [relative, file] : new_tree.files) {
    all_paths.insert(relative);
    progress.bytes_total += file.size;
  }
  progress.files_total = all_paths.size();

  fs::path partial_path = options.output;
  partial_path += ".partial";
  PartialFile partial(partial_path);
  ZipWriter zip(partial.path());
  for (const std::string& relative : all_paths) {
    progress.current = relative;
    if (hooks.progress) {
      hooks.progress(progress);
    }
    const auto old_file = old_tree.files.find(relative);
    const auto new_file = new_tree.files.find(relative);
    ++progress.files_done;
    if (new_file == new_tree.files.end()) {
      manifest.deletions.push_back(relative);
      ++summary.deleted;
      continue;
    }
    progress.bytes_done += new_file->second.size;
    const fs::path& new_path = new_file->second.path;
    if (old_file == old_tree.files.end()) {
      manifest.files.push_back(
          {relative, EntryMode::replace, whole_file_payload(relative), "", sha256_file(new_path)});
      zip.add_file(manifest.files.back().payload, new_path, ZipStorage::deflated);
      ++summary.replaced;
      continue;
    }
    const fs::path& old_path = old_file->second.path;
    if (files_equal(old_path, new_path)) {
      ++summary.unchanged;
      continue;
    }
    const MappedFile old_mapping(old_path);
    const MappedFile new_mapping(new_path);
    const std::span<const std::uint8_t> old_data = old_mapping.bytes();
    const std::span<const std::uint8_t> new_data = new_mapping.bytes();
    // The whole file's compressed size decides between patch and whole file; it is measured
    // while the patch is being made.
    std::future<std::uint64_t> whole_size =
        std::async(std::launch::async, [new_data] { return deflated_size(new_data); });
    const std::string patch = make_bsdiff_patch(old_data, new_data);
    const std::uint64_t whole = whole_size.get();
    if (patch.size() < whole) {
      manifest.files.push_back({relative, EntryMode::bsdiff, patch_payload(relative),
                                sha256_file(old_path), sha256_file(new_path)});
      zip.add(manifest.files.back().payload, _bytes(patch), ZipStorage::stored);
      ++summary.patched;
      summary.patch_bytes += patch.size();
      summary.patched_whole_bytes += whole;
    } else {
      manifest.files.push_back(
          {relative, EntryMode::replace, whole_file_payload(relative), "", sha256_file(new_path)});
      zip.add(manifest.files.back().payload, new_data, ZipStorage::deflated,
              permission_bits(new_path));
      ++summary.replaced;
    }
  }
  zip.add("manifest.json", _bytes(manifest_json_text(manifest)), ZipStorage::deflated);
  zip.close();

  if (options.verify) {
    progress.current = "verifying the package with the updater";
    if (hooks.progress) {
      hooks.progress(progress);
    }
    verify_package(partial.path(), options.old_dir, new_tree, options.base_version_code, excludes);
    summary.verified = true;
  }
  fs::rename(partial.path(), options.output);
  partial.keep();
  summary.package_size = file_size_of(options.output);
  return summary;
}

}  // namespace updater::make_delta
