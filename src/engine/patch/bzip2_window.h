// Decoding the bzip2 data of patch blocks ahead of their use, within a fixed amount of memory.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <vector>

#include "patch/bzip2_parallel.h"

namespace updater {

class BlockWindow;

// A located bzip2 block did not decode on its own (a corrupt block, or a block boundary found
// where there is none): what the window gave is void, and the data must be decoded again front
// to back, which reports libbz2's own error for data that is corrupt.
class Bzip2BlockNotAlone : public std::runtime_error {
 public:
  Bzip2BlockNotAlone();
};

// Decodes each source front to back for a reader that takes its bytes in order. The bzip2 blocks
// of a source are decoded on the machine's cores a few blocks ahead of the reader, each kept to a
// few pieces of decoded bytes until the reader reaches it, so the memory held stays the same
// whatever the sources decode to. Data whose blocks cannot be located is decoded front to back on
// the reader's thread instead; a located block that does not decode on its own raises
// Bzip2BlockNotAlone.
class Bzip2Window {
 public:
  // `locate`: false decodes every source front to back, on the reader's thread.
  Bzip2Window(std::vector<Bzip2Source> sources, bool locate);
  // Abandons the decoding and waits for its threads.
  ~Bzip2Window();
  Bzip2Window(const Bzip2Window&) = delete;
  Bzip2Window& operator=(const Bzip2Window&) = delete;

  // The next decoded bytes of source `source`, at most `limit` of them (fewer at the end of a
  // piece); empty only when the source has no more. The bytes stay valid until the next call for
  // that source. Throws libbz2's error for data that does not decode.
  std::span<const std::uint8_t> next(std::size_t source, std::uint64_t limit);

  // Called once the reader has taken every byte it uses from `source`: tests the data after them
  // as decode_bzip2_jobs does for a job whose need has just been met (the rest of the bzip2 block
  // that holds the last byte, or up to BZIP2_CHECK_AHEAD bytes when decoded front to back).
  void finish(std::size_t source);

  // The most memory that decoding ahead holds at once, with the decoders' own state.
  static std::uint64_t memory_bound();

 private:
  std::unique_ptr<BlockWindow> window_;
};

}  // namespace updater
