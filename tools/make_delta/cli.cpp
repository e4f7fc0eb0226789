/*
 * Turns a command line into one call to the package builder, the signing functions or the patch
 * code, and the outcome into an exit status. run_make_delta declares the subcommands with their
 * options bound to local variables; parsing fills those variables, and the subcommand that was
 * parsed then picks the function that does the work. Results are written to `out`. Failures travel
 * as exceptions to the handler at the end of run_make_delta, except for a refused signature, which
 * _run_verify reports and turns into status 1 itself.
 */
#include "cli.h"

#include <CLI/CLI.hpp>

#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "any_base.h"
#include "base/text.h"
#include "bsdiff_generate.h"
#include "package_builder.h"
#include "patch/bsdiff_apply.h"
#include "signing.h"
#include "terminal_progress.h"

namespace updater::make_delta {

namespace {

// This text is kept by hand, apart from the option declarations in run_make_delta, so a new option
// or exit status has to be entered in both places.
constexpr const char* FOOTER = R"(Commands:
  make-delta package --old OLD_DIR --new NEW_DIR --base-version CODE --output PACKAGE.zip
             [--launch-path REL] [--exclude PATTERN]... [--no-verify]
             [--sign-key NAME.key [--allow-any-base]]
      Compares two release folders and writes a delta package for the updater; with
      --sign-key, also its signature PACKAGE.zip.sig.
  make-delta keygen --out NAME
      Writes a new Ed25519 key pair: NAME.key (private, mode 0600) and NAME.pub (public; build
      the updater with -DUPDATER_TRUSTED_KEYS=NAME.pub). Never overwrites a file.
  make-delta sign PACKAGE --key NAME.key [--allow-any-base]
      Writes PACKAGE.sig, the signature that an updater built with the public key requires.

A package with --base-version -1 installs onto any version. Signed, it stays valid for ever:
whoever keeps a copy can replay it onto a newer installation and take that back to the
package's release. Signing one (package --sign-key, sign) therefore needs --allow-any-base.
  make-delta verify PACKAGE --pub NAME.pub
      Checks PACKAGE.sig as the updater does, against the public key(s) in NAME.pub.
  make-delta diff OLD NEW PATCH
      Writes the BSDIFF40 patch that turns file OLD into file NEW.
  make-delta patch OLD NEW PATCH
      Applies PATCH to file OLD and writes file NEW, as the updater does.

Exclude patterns are matched against forward-slash paths inside the release folders: "*" is any
run of characters within one name, "**" any run across folders, "?" one character. A pattern
without "/" applies to every name at any depth ("*.pdb"); a pattern with "/" applies from the
release root ("docs/drafts"), and a folder it matches takes everything below it along.

Exit status: 0 on success, 1 on failure, 2 on a malformed command line.)";

// The values of the package command as CLI11 stores them: paths stay UTF-8 strings until
// _run_package converts them. An empty launch_path or sign_key means that the option was not
// given, and the initial values here serve as defaults for the options that are not required.
struct PackageArguments {
  std::string old_dir;
  std::string new_dir;
  std::string output;
  std::int64_t base_version_code = 0;
  std::string launch_path;
  std::vector<std::string> excludes;
  bool verify = true;
  std::string sign_key;
  bool allow_any_base = false;
};

// Shared by diff and patch, whose directions differ: diff reads new_file and writes patch_file,
// while patch reads patch_file and writes new_file.
struct FileArguments {
  std::string old_file;
  std::string new_file;
  std::string patch_file;
};

// CLI11 fills positional arguments in the order they are declared, so the order of these three
// calls is the OLD NEW PATCH order of the command line. It also keeps references to the strings in
// `files`, which must therefore stay alive until parsing is over.
void _add_file_arguments(CLI::App& command, FileArguments& files, const std::string& new_role) {
  command.add_option("OLD", files.old_file, "The old file")->required();
  command.add_option("NEW", files.new_file, new_role)->required();
  command.add_option("PATCH", files.patch_file, "The BSDIFF40 patch")->required();
}

// Runs in a fixed order: refuse what must not be signed, load the key, build, drop an old
// signature, print the summary, sign. Each step may throw, and the later ones then do not run.
int _run_package(const PackageArguments& arguments, std::ostream& out, std::ostream& err,
                 bool show_progress) {
  PackageOptions options;
  options.old_dir = path_from_utf8(arguments.old_dir);
  options.new_dir = path_from_utf8(arguments.new_dir);
  options.output = path_from_utf8(arguments.output);
  options.base_version_code = arguments.base_version_code;
  // Assigned only when given, so that leaving the option out keeps whatever PackageOptions starts
  // with instead of an empty path.
  if (!arguments.launch_path.empty()) {
    options.launch_path = arguments.launch_path;
  }
  options.excludes = arguments.excludes;
  options.verify = arguments.verify;

  // Decided from the arguments alone, so the refusal comes before a key is read or a package is
  // built. An unsigned package with base version -1 passes, as does a signed one with
  // --allow-any-base.
  if (!arguments.sign_key.empty() && arguments.base_version_code == -1 &&
      !arguments.allow_any_base) {
    throw std::runtime_error(any_base_refusal(arguments.output));
  }
  // The key is read before the build, so that a wrong key fails in a second, not after it.
  std::optional<SigningKey> signing_key;
  // From here on, an empty signing_key stands for "do not sign"; the code after the build tests it
  // instead of the option.
  if (!arguments.sign_key.empty()) {
    signing_key.emplace(path_from_utf8(arguments.sign_key));
  }

  // The hooks below capture the display and `err` by reference, so they must not be called after
  // this function returns.
  TerminalProgress display(show_progress);
  BuildHooks hooks;
  // Clears the progress line first, or the warning would be printed onto the end of it.
  hooks.warning = [&](const std::string& text) {
    display.clear();
    err << "make-delta: warning: " << text << "\n";
  };
  hooks.progress = [&](const BuildProgress& progress) { display.show(progress); };
  const PackageSummary summary = build_package(options, hooks);
  display.clear();

  // A signature left from an earlier package of the same name signs other bytes.
  const std::filesystem::path old_signature = signature_path(options.output);
  // With an error code the call does not throw, and it returns false when there was no such file,
  // which is the normal case. The warning is given only for an unsigned build: with a key,
  // sign_package puts a new signature in place below, so the user loses nothing.
  std::error_code ignored;
  if (std::filesystem::remove(old_signature, ignored) && !signing_key) {
    hooks.warning("removed " + utf8_of(old_signature) + ", which signed an earlier package");
  }

  out << "wrote " << arguments.output << " (" << human_size(summary.package_size) << ")\n";
  out << "  entries: " << summary.replaced << " replace, " << summary.patched << " bsdiff, "
      << summary.deleted << " delete; " << summary.unchanged << " unchanged";
  if (summary.refused > 0) {
    out << ", " << summary.refused << " skipped";
  }
  out << "\n";
  if (summary.links_unchanged > 0) {
    out << "  links: " << summary.links_unchanged
        << (summary.links_unchanged == 1 ? " link is" : " links are")
        << " the same in both releases and left out (the updater leaves links as installed)\n";
  }
  // With 40 MB of patched_whole_bytes and 3 MB of patch_bytes, the amount saved is 37 MB. With no
  // patched file the line would only show zeros and is left out.
  if (summary.patched > 0) {
    out << "  patches: " << human_size(summary.patch_bytes) << " instead of "
        << human_size(summary.patched_whole_bytes) << " of deflated whole files, "
        << human_size(summary.patched_whole_bytes - summary.patch_bytes) << " saved\n";
  }
  // Goes by what the build reports in the summary, not by the option that asked for it.
  out << (summary.verified ? "  verified: applied to a copy of the old release, it gives the new "
                             "release byte for byte\n"
                           : "  not verified (--no-verify)\n");
  // Signing comes last because a signature covers the finished bytes of the package; anything that
  // changed the file after this point would invalidate it.
  if (signing_key) {
    const std::filesystem::path signature = sign_package(options.output, *signing_key);
    out << "  signed: " << utf8_of(signature) << " (key id " << key_id_text(signing_key->id())
        << ")\n";
  }
  return 0;
}

// Prints the paths that generate_key_pair returns instead of deriving them from `name` again, so
// the messages cannot drift from the files written.
int _run_keygen(const std::string& name, std::ostream& out) {
  const GeneratedKeyPair pair = generate_key_pair(path_from_utf8(name));
  out << "wrote " << utf8_of(pair.private_key)
      << " (the private key: keep it secret, and out of every repository)\n";
  out << "wrote " << utf8_of(pair.public_key) << " (the public key, key id " << key_id_text(pair.id)
      << "; build the updater with -DUPDATER_TRUSTED_KEYS=" << utf8_of(pair.public_key) << ")\n";
  return 0;
}

// Here the base version is not on the command line, so accepts_any_base has to find it from the
// package itself. The check comes before the key is opened, and --allow-any-base skips it
// altogether.
int _run_sign(const std::string& package, const std::string& key_file, bool allow_any_base,
              std::ostream& out) {
  if (!allow_any_base && accepts_any_base(path_from_utf8(package))) {
    throw std::runtime_error(any_base_refusal(package));
  }
  const SigningKey key(path_from_utf8(key_file));
  const std::filesystem::path signature = sign_package(path_from_utf8(package), key);
  out << "wrote " << utf8_of(signature) << " (key id " << key_id_text(key.id()) << ")\n";
  return 0;
}

// A signature that does not pass is an ordinary result: it is described on `err` and gives status
// 1. An exception from the calls here ends in status 1 as well, but through the handler in
// run_make_delta and with its "error:" prefix.
int _run_verify(const std::string& package, const std::string& public_keys, std::ostream& out,
                std::ostream& err) {
  const TrustedKeys keys = read_public_keys(path_from_utf8(public_keys));
  const std::filesystem::path package_path = path_from_utf8(package);
  const SignatureCheck check = check_package_signature(package_path, keys);
  if (check.verdict == SignatureVerdict::good) {
    out << package << ": good signature (key id " << check.key_id << ")\n";
    return 0;
  }
  err << "make-delta: " << package << ": " << describe_refusal(check, package_path) << "\n";
  return 1;
}

// A large file takes minutes: the line shows how far the diff has come.
int _run_diff(const FileArguments& arguments, bool show_progress) {
  TerminalProgress display(show_progress);
  const std::filesystem::path new_file = path_from_utf8(arguments.new_file);
  const std::string name = utf8_of(new_file.filename());
  DiffOptions options;
  // The display takes the progress type of a package build, so the diff's own counts are wrapped
  // in one, with the step and the new file's name joined as the label. The lambda refers to locals
  // of this function, which outlive the make_bsdiff_file call.
  options.progress = [&](const DiffProgress& progress) {
    display.show({0, 1, progress.done, progress.total, std::string(progress.step) + " " + name});
  };
  make_bsdiff_file(path_from_utf8(arguments.old_file), new_file,
                   path_from_utf8(arguments.patch_file), options);
  return 0;
}

}  // namespace

// Works in two stages with an error handler each, which is what separates status 2, nothing was
// started, from status 1, the command ran and failed.
int run_make_delta(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err,
                   bool show_progress) {
  CLI::App app(
      "make-delta: builds delta packages for the updater, and makes and applies single "
      "BSDIFF40 patches.",
      "make-delta");
  // No subcommand at all is a parse error, as are two of them. The dispatch at the end relies on
  // this: once the other commands are ruled out, it must be patch.
  app.require_subcommand(1);
  app.footer(FOOTER);

  // CLI11 writes through references into this and the other option variables below, so they have
  // to live in this function until the chosen command has used them.
  PackageArguments package_arguments;
  CLI::App* package = app.add_subcommand("package", "Build a delta package from two releases");
  package->add_option("--old", package_arguments.old_dir, "The release that is installed now")
      ->type_name("OLD_DIR")
      ->required();
  package->add_option("--new", package_arguments.new_dir, "The release to update to")
      ->type_name("NEW_DIR")
      ->required();
  package
      ->add_option("--base-version", package_arguments.base_version_code,
                   "The version code of the old release (-1: any installation)")
      ->type_name("CODE")
      ->required();
  package->add_option("--output", package_arguments.output, "The package file to write")
      ->type_name("PACKAGE.zip")
      ->required();
  package
      ->add_option("--launch-path", package_arguments.launch_path,
                   "The launch file, relative to the release folder (default: the updater's "
                   "default launch file, Ostrelle.exe)")
      ->type_name("REL");
  package
      ->add_option("--exclude", package_arguments.excludes,
                   "Leave matching paths out of both releases (repeatable)")
      ->type_name("PATTERN")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  package->add_flag("--verify,!--no-verify", package_arguments.verify,
                    "Apply the package to a copy of the old release with the updater's own "
                    "transaction and compare the result with the new release (default: on)");
  package
      ->add_option("--sign-key", package_arguments.sign_key,
                   "Sign the package with this private key, writing PACKAGE.zip.sig")
      ->type_name("NAME.key");
  package
      ->add_flag("--allow-any-base", package_arguments.allow_any_base,
                 "Sign even with --base-version -1, although such a package can later be "
                 "replayed onto a newer installation")
      ->needs("--sign-key");

  // Diff and patch each get their own set of variables, since both subcommands are declared on
  // every run although only one is parsed.
  FileArguments diff_arguments;
  CLI::App* diff = app.add_subcommand("diff", "Make the BSDIFF40 patch from OLD to NEW");
  _add_file_arguments(*diff, diff_arguments, "The new file");
  FileArguments patch_arguments;
  CLI::App* patch = app.add_subcommand("patch", "Apply PATCH to OLD, writing NEW");
  _add_file_arguments(*patch, patch_arguments, "The new file to write");

  std::string keygen_name;
  CLI::App* keygen =
      app.add_subcommand("keygen", "Write a new Ed25519 key pair NAME.key, NAME.pub");
  keygen->add_option("--out", keygen_name, "The key pair's name, without .key or .pub")
      ->type_name("NAME")
      ->required();
  std::string sign_package_file;
  std::string sign_key_file;
  CLI::App* sign = app.add_subcommand("sign", "Write PACKAGE.sig, the package's signature");
  sign->add_option("PACKAGE", sign_package_file, "The package to sign")->required();
  sign->add_option("--key", sign_key_file, "The private key")->type_name("NAME.key")->required();
  // Kept apart from the flag of the same name on the package command. That one needs --sign-key
  // beside it; this one has no such condition, because --key is required here anyway.
  bool sign_allow_any_base = false;
  sign->add_flag("--allow-any-base", sign_allow_any_base,
                 "Sign even a package with base version -1, although it can later be replayed "
                 "onto a newer installation");
  std::string verify_package_file;
  std::string verify_public_keys;
  CLI::App* verify = app.add_subcommand("verify", "Check PACKAGE.sig as the updater does");
  verify->add_option("PACKAGE", verify_package_file, "The package to check")->required();
  verify->add_option("--pub", verify_public_keys, "The public key(s) to trust, PEM")
      ->type_name("NAME.pub")
      ->required();

  // The pointers borrow from `arguments`, which the caller keeps alive during the call. The first
  // one is the program name, which CLI11 does not parse as an argument.
  std::vector<const char*> argv;
  for (const std::string& argument : arguments) {
    argv.push_back(argument.c_str());
  }
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::ParseError& error) {
    // A request for help also arrives here as a ParseError, with exit code 0 and its text on
    // `out`. For real errors CLI11 has a different nonzero code for each kind, and all of them
    // become 2.
    return app.exit(error, out, err) == 0 ? 0 : 2;
  }

  // Every command runs inside this block, so the functions above can simply throw: the message is
  // printed once, in one form, and the status is 1.
  try {
    if (package->parsed()) {
      return _run_package(package_arguments, out, err, show_progress);
    }
    if (keygen->parsed()) {
      return _run_keygen(keygen_name, out);
    }
    if (sign->parsed()) {
      return _run_sign(sign_package_file, sign_key_file, sign_allow_any_base, out);
    }
    if (verify->parsed()) {
      return _run_verify(verify_package_file, verify_public_keys, out, err);
    }
    if (diff->parsed()) {
      return _run_diff(diff_arguments, show_progress);
    }
    // Only patch is left. Note the order: apply_bsdiff takes old, patch, new, while the command
    // line has OLD NEW PATCH.
    apply_bsdiff(path_from_utf8(patch_arguments.old_file),
                 path_from_utf8(patch_arguments.patch_file),
                 path_from_utf8(patch_arguments.new_file));
    return 0;
  } catch (const std::exception& error) {
    err << "make-delta: error: " << error.what() << "\n";
    return 1;
  }
}

}  // namespace updater::make_delta
