// Any bytes as an old file and a BSDIFF40 patch. The input begins with a 4-byte little-endian
// word: its low 30 bits give the old file's length (cut to what the input holds), bit 31 makes
// the new file exist beforehand, and bit 30 chooses how the rest after the old file is read:
// - clear: the patch file itself, byte for byte;
// - set: the patch's parts before compression, so that mutations reach the control triples
//   instead of breaking a bzip2 checksum: 8 bytes new_size as stored in the header, 4 + 4 bytes
//   little-endian lengths of the decoded control and diff blocks (cut to what is there), then
//   the decoded control, diff and extra blocks. Each non-empty block is compressed here and the
//   header is written with their compressed lengths.
//
// Every outcome is compared with a small in-memory applier written here from the patch format,
// so a wrong byte, a wrong verdict or a wrong order of the checks is found, not only a crash.
// On every failure the new file must be absent (or unchanged, when it existed), and the old file
// and the patch must never change.
#include <bzlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "base/update_error.h"
#include "fuzz_support.h"
#include "patch/bsdiff_apply.h"

namespace {

namespace fs = std::filesystem;
using fuzz_support::fail;

constexpr std::string_view FORMAT_MESSAGE = "主程序二进制差分格式错误。";
constexpr std::string_view HEADER_MESSAGE = "主程序二进制差分头无效。";
constexpr std::string_view CONTROL_MESSAGE = "主程序二进制差分控制块损坏。";
constexpr std::string_view RANGE_MESSAGE = "主程序二进制差分范围无效。";
constexpr std::string_view EXISTING_CONTENT = "new file before the patch";
// The reference applier gives up on blocks that decode to more than this; the engine's own
// outcome is then checked only for the invariants that need no reference.
constexpr std::size_t REFERENCE_DECODE_LIMIT = 64u << 20;

enum class Outcome {
  written,      // the whole patch applied
  format,       // too short or a wrong magic
  header,       // a negative header integer
  control,      // no whole triple left while output is missing
  range,        // negative lengths or a triple past new_size
  short_block,  // a diff or extra block that holds fewer bytes than the triples use
  too_large,    // the reference gave up; no comparison
};

struct Reference {
  Outcome outcome = Outcome::written;
  std::string output;
  // Some block is not wholly bzip2 data: it does not decode, is cut short, or has bytes after
  // its last complete stream. The patch then fails; but the engine decodes the diff and extra
  // blocks only as far as the triples use them and never examines the rest, so it may also
  // succeed, provided that it used none of the bad data: the outcome above is computed with each
  // such block cut to its complete streams, and a success must match it.
  bool undecodable = false;
  // The old position left the signed 64-bit range: refusing that is the engine's choice.
  bool old_position_overflow = false;
};

std::int64_t sign_magnitude(const unsigned char* bytes) {
  std::uint64_t magnitude = bytes[7] & 0x7F;
  for (int i = 6; i >= 0; --i) {
    magnitude = (magnitude << 8) | bytes[i];
  }
  const auto value = static_cast<std::int64_t>(magnitude);
  return (bytes[7] & 0x80) != 0 ? -value : value;
}

enum class Decoded { complete, undecodable, too_large };

// Decodes a whole block: one or more complete bzip2 streams one after another. When something
// else follows or a stream fails, `out` holds the complete streams before it.
Decoded decode_block(std::string_view block, std::string& out) {
  out.clear();
  std::size_t position = 0;
  while (position < block.size()) {
    const std::size_t stream_start_size = out.size();
    bz_stream stream{};
    if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK) {
      fail("bzip2 initialisation failed in the reference");
    }
    stream.next_in = const_cast<char*>(block.data() + position);
    stream.avail_in = static_cast<unsigned>(block.size() - position);
    char buffer[64 * 1024];
    int status = BZ_OK;
    for (;;) {
      stream.next_out = buffer;
      stream.avail_out = sizeof buffer;
      status = BZ2_bzDecompress(&stream);
      out.append(buffer, sizeof buffer - stream.avail_out);
      if (status != BZ_OK || out.size() > REFERENCE_DECODE_LIMIT) {
        break;
      }
      if (stream.avail_in == 0 && stream.avail_out != 0) {
        status = BZ_UNEXPECTED_EOF;  // the stream ends before its end-of-stream marker
        break;
      }
    }
    const std::size_t consumed = block.size() - position - stream.avail_in;
    BZ2_bzDecompressEnd(&stream);
    if (out.size() > REFERENCE_DECODE_LIMIT) {
      return Decoded::too_large;
    }
    if (status != BZ_STREAM_END) {
      out.resize(stream_start_size);
      return Decoded::undecodable;
    }
    position += consumed;
  }
  return Decoded::complete;
}

// The patch format applied in memory. The output grows triple by triple instead of being
// allocated at new_size: every output byte needs a diff or an extra byte, so the reference never
// holds more than the decoded blocks.
Reference reference_apply(std::string_view old_file, std::string_view patch) {
  Reference result;
  if (patch.size() < 32 || patch.substr(0, 8) != "BSDIFF40") {
    result.outcome = Outcome::format;
    return result;
  }
  const auto* header = reinterpret_cast<const unsigned char*>(patch.data());
  const std::int64_t control_length = sign_magnitude(header + 8);
  const std::int64_t diff_length = sign_magnitude(header + 16);
  const std::int64_t new_size = sign_magnitude(header + 24);
  if (control_length < 0 || diff_length < 0 || new_size < 0) {
    result.outcome = Outcome::header;
    return result;
  }
  const auto clamp = [&](unsigned __int128 offset) {
    return static_cast<std::size_t>(offset < patch.size() ? offset : patch.size());
  };
  const std::size_t control_end = clamp(32 + static_cast<unsigned __int128>(control_length));
  const std::size_t diff_end =
      clamp(static_cast<unsigned __int128>(32) + static_cast<unsigned __int128>(control_length) +
            static_cast<unsigned __int128>(diff_length));
  std::string blocks[3];
  const std::string_view sources[3] = {patch.substr(32, control_end - 32),
                                       patch.substr(control_end, diff_end - control_end),
                                       patch.substr(diff_end)};
  for (int i = 0; i < 3; ++i) {
    switch (decode_block(sources[i], blocks[i])) {
      case Decoded::complete:
        break;
      case Decoded::undecodable:
        result.undecodable = true;
        break;
      case Decoded::too_large:
        result.outcome = Outcome::too_large;
        return result;
    }
  }
  const std::string& control = blocks[0];
  const std::string& diff = blocks[1];
  const std::string& extra = blocks[2];

  __int128 old_position = 0;
  std::size_t control_position = 0;
  std::size_t diff_position = 0;
  std::size_t extra_position = 0;
  const auto in_int64 = [](__int128 value) {
    return value >= std::numeric_limits<std::int64_t>::min() &&
           value <= std::numeric_limits<std::int64_t>::max();
  };
  while (static_cast<std::int64_t>(result.output.size()) < new_size) {
    if (control_position + 24 > control.size()) {
      result.outcome = Outcome::control;
      return result;
    }
    const auto* triple = reinterpret_cast<const unsigned char*>(control.data() + control_position);
    const std::int64_t add_length = sign_magnitude(triple);
    const std::int64_t copy_length = sign_magnitude(triple + 8);
    const std::int64_t seek_length = sign_magnitude(triple + 16);
    control_position += 24;
    if (add_length < 0 || copy_length < 0 ||
        static_cast<__int128>(result.output.size()) + add_length + copy_length > new_size) {
      result.outcome = Outcome::range;
      return result;
    }
    if (static_cast<std::uint64_t>(add_length) > diff.size() - diff_position) {
      result.outcome = Outcome::short_block;
      return result;
    }
    for (std::int64_t i = 0; i < add_length; ++i) {
      const __int128 at = old_position + i;
      const unsigned char old_byte =
          at >= 0 && at < static_cast<__int128>(old_file.size())
              ? static_cast<unsigned char>(old_file[static_cast<std::size_t>(at)])
              : 0;
      result.output.push_back(
          static_cast<char>(static_cast<unsigned char>(diff[diff_position + i]) + old_byte));
    }
    diff_position += static_cast<std::size_t>(add_length);
    old_position += add_length;
    result.old_position_overflow = result.old_position_overflow || !in_int64(old_position);
    if (static_cast<std::uint64_t>(copy_length) > extra.size() - extra_position) {
      result.outcome = Outcome::short_block;
      return result;
    }
    result.output.append(extra, extra_position, static_cast<std::size_t>(copy_length));
    extra_position += static_cast<std::size_t>(copy_length);
    old_position += seek_length;
    result.old_position_overflow = result.old_position_overflow || !in_int64(old_position);
  }
  return result;
}

std::uint32_t little_endian_32(const char* bytes) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes);
  return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
         static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

std::string bzip2_compress(std::string_view raw) {
  if (raw.empty()) {
    return {};  // an empty block decodes to nothing
  }
  // bzip2 output is at most 1% plus 600 bytes larger than its input.
  std::string compressed(raw.size() + raw.size() / 100 + 600, '\0');
  auto length = static_cast<unsigned>(compressed.size());
  if (BZ2_bzBuffToBuffCompress(compressed.data(), &length, const_cast<char*>(raw.data()),
                               static_cast<unsigned>(raw.size()), 1, 0, 0) != BZ_OK) {
    fail("bzip2 compression failed in the harness");
  }
  compressed.resize(length);
  return compressed;
}

std::string sign_magnitude_bytes(std::uint64_t value) {
  std::string bytes(8, '\0');
  for (int i = 0; i < 8; ++i) {
    bytes[i] = static_cast<char>(value >> (8 * i));
  }
  return bytes;
}

// A patch built from its decoded parts; nothing when the parts are too short to hold the
// new_size field and both lengths.
std::optional<std::string> patch_from_parts(std::string_view parts) {
  if (parts.size() < 16) {
    return std::nullopt;
  }
  const std::string_view new_size_field = parts.substr(0, 8);
  std::string_view rest = parts.substr(16);
  const std::size_t control_size =
      std::min<std::size_t>(little_endian_32(parts.data() + 8), rest.size());
  const std::string_view control = rest.substr(0, control_size);
  rest.remove_prefix(control_size);
  const std::size_t diff_size =
      std::min<std::size_t>(little_endian_32(parts.data() + 12), rest.size());
  const std::string_view diff = rest.substr(0, diff_size);
  const std::string_view extra = rest.substr(diff_size);
  const std::string control_block = bzip2_compress(control);
  const std::string diff_block = bzip2_compress(diff);
  std::string patch = "BSDIFF40";
  patch += sign_magnitude_bytes(control_block.size());
  patch += sign_magnitude_bytes(diff_block.size());
  patch += new_size_field;
  patch += control_block;
  patch += diff_block;
  patch += bzip2_compress(extra);
  return patch;
}

std::string_view message_of(Outcome outcome) {
  switch (outcome) {
    case Outcome::format:
      return FORMAT_MESSAGE;
    case Outcome::header:
      return HEADER_MESSAGE;
    case Outcome::control:
      return CONTROL_MESSAGE;
    case Outcome::range:
      return RANGE_MESSAGE;
    default:
      return {};
  }
}

struct EngineResult {
  bool written = false;
  bool apply_error = false;
  std::string message;
};

void compare(const Reference& reference, const EngineResult& engine,
             const std::optional<std::string>& new_content) {
  if (reference.outcome == Outcome::too_large) {
    return;
  }
  if (reference.outcome == Outcome::format || reference.outcome == Outcome::header) {
    // Decided by the header alone, before anything else can go wrong.
    if (engine.written || !engine.apply_error || engine.message != message_of(reference.outcome)) {
      fail("a bad header did not fail with its message", engine.message);
    }
    return;
  }
  if (reference.outcome == Outcome::written) {
    if (engine.written) {
      if (new_content != reference.output) {
        fail("the new file differs from the patch's result");
      }
    } else if (!reference.undecodable && !reference.old_position_overflow) {
      fail("a patch that applies was refused", engine.message);
    }
    return;
  }
  if (engine.written) {
    fail("a patch that must fail was applied", engine.message);
  }
  // With bad bzip2 data the engine may meet it first or only after the triples' own faults, so
  // any failure will do; an old position out of range may be refused as a range fault first.
  if (reference.undecodable || reference.old_position_overflow) {
    return;
  }
  const std::string_view expected = message_of(reference.outcome);
  if (!expected.empty() && (!engine.apply_error || engine.message != expected)) {
    fail("a malformed control block failed with the wrong error",
         engine.message + " (expected " + std::string(expected) + ")");
  }
  if (reference.outcome == Outcome::short_block && engine.apply_error &&
      (engine.message == CONTROL_MESSAGE || engine.message == RANGE_MESSAGE)) {
    fail("a short diff or extra block failed with a message that names another fault",
         engine.message);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fuzz_support::ScratchFolder scratch("bsdiff");
  static const fs::path old_path = scratch.path() / "old.bin";
  static const fs::path patch_path = scratch.path() / "patch.bsdiff";
  static const fs::path new_folder = scratch.path() / "staged";
  static const fs::path new_path = new_folder / "sub" / "new.bin";
  if (size < 4) {
    return -1;
  }
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::uint32_t word = little_endian_32(input.data());
  const bool new_file_exists = (word & 0x80000000u) != 0;
  const bool from_parts = (word & 0x40000000u) != 0;
  const std::size_t old_size = std::min<std::size_t>(word & 0x3FFFFFFFu, size - 4);
  const std::string_view old_file = input.substr(4, old_size);
  std::string built;
  if (from_parts) {
    std::optional<std::string> patch_built = patch_from_parts(input.substr(4 + old_size));
    if (!patch_built) {
      return -1;
    }
    built = std::move(*patch_built);
  }
  const std::string_view patch = from_parts ? std::string_view(built) : input.substr(4 + old_size);

  std::error_code ignored;
  fs::remove_all(new_folder, ignored);
  fuzz_support::write_bytes(old_path, old_file);
  fuzz_support::write_bytes(patch_path, patch);
  if (new_file_exists) {
    fs::create_directories(new_path.parent_path());
    fuzz_support::write_bytes(new_path, EXISTING_CONTENT);
  }

  EngineResult engine;
  try {
    updater::apply_bsdiff(old_path, patch_path, new_path);
    engine.written = true;
  } catch (const updater::UpdateApplyError& error) {
    engine.apply_error = true;
    engine.message = error.what();
  } catch (const std::exception& error) {
    engine.message = error.what();
  }
  if (!engine.written && engine.message.empty()) {
    fail("an error without a message");
  }

  if (fuzz_support::read_bytes(old_path) != old_file) {
    fail("the old file changed");
  }
  if (fuzz_support::read_bytes(patch_path) != patch) {
    fail("the patch file changed");
  }
  const std::optional<std::string> new_content = fuzz_support::read_bytes(new_path);
  if (!engine.written) {
    if (new_file_exists ? new_content != EXISTING_CONTENT : fs::exists(new_path)) {
      fail("a failed patch created or changed the new file", engine.message);
    }
  } else {
    if (!new_content) {
      fail("an applied patch left no readable new file");
    }
    if (patch.size() < 32) {
      fail("a patch shorter than its header was applied");
    }
    if (new_content->size() != static_cast<std::size_t>(sign_magnitude(
                                   reinterpret_cast<const unsigned char*>(patch.data()) + 24))) {
      fail("the new file's size is not the header's new_size");
    }
  }
  compare(reference_apply(old_file, patch), engine, new_content);
  return 0;
}
