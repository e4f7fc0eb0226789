// Decoding the bzip2 data of several patch blocks at once, spread over the machine's cores.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "byte_chunks.h"

namespace updater {

// One patch block to decode.
struct Bzip2Job {
  std::span<const std::uint8_t> data;
  std::string block_name;  // "diff" or "extra", for error messages
  std::uint64_t need = 0;  // decoded bytes that will be used
  bool keep = true;        // false: only count the bytes, keep none of them
};

struct Bzip2Output {
  ByteChunks bytes;        // the first `size` decoded bytes (nothing when the job kept none)
  std::uint64_t size = 0;  // min(need, the block's whole decoded length)
};

// Decodes every job, the independent bzip2 blocks of all of them on several threads at once.
// Decoding of a job stops once its needed bytes are out and the bzip2 block holding the last of
// them has passed its checksum test; what follows is not examined (or, when the data has to be
// decoded as a whole, examined only up to BZIP2_CHECK_AHEAD further bytes). A failure throws the
// error of the first failing job in the given order, exactly as libbz2 reports it for the data
// decoded front to back.
std::vector<Bzip2Output> decode_bzip2_jobs(std::span<const Bzip2Job> jobs);

}  // namespace updater
