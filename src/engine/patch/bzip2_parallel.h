// Decoding the bzip2 data of several patch blocks at once, spread over the machine's cores.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "patch/byte_chunks.h"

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

// The data of a job, without what is known only later: how many of its bytes will be used.
struct Bzip2Source {
  std::span<const std::uint8_t> data;
  std::string block_name;
};

struct Bzip2Demand {
  std::uint64_t need = 0;
  bool keep = true;
};

class ParallelBzip2Decoder;

// Decoding that begins before the jobs' demands are known, so that the machine's other cores
// decode blocks while the caller is still working out how many bytes it needs. Until finish()
// the decoding stops once `early_limit` decoded bytes are out in all (give the most that an
// honest caller can need, capped; each thread may pass it by the 4 MiB piece it is filling), so
// that data which turns out unused costs bounded time and memory; the outcome is exactly that of
// decode_bzip2_jobs for the demands given to finish().
class Bzip2Decoding {
 public:
  Bzip2Decoding(std::vector<Bzip2Source> sources, std::uint64_t early_limit);
  // Without finish(), abandons the decoding and waits for its threads.
  ~Bzip2Decoding();
  Bzip2Decoding(const Bzip2Decoding&) = delete;
  Bzip2Decoding& operator=(const Bzip2Decoding&) = delete;

  // Sets every source's demand (in the order of the sources), takes part in the decoding and
  // returns as decode_bzip2_jobs does. Called once.
  std::vector<Bzip2Output> finish(std::span<const Bzip2Demand> demands);

 private:
  std::unique_ptr<ParallelBzip2Decoder> decoder_;
};

// Decodes every job, the independent bzip2 blocks of all of them on several threads at once.
// Decoding of a job stops once its needed bytes are out and the bzip2 block holding the last of
// them has passed its checksum test; what follows is not examined (or, when the data has to be
// decoded as a whole, examined only up to BZIP2_CHECK_AHEAD further bytes). A failure throws the
// error of the first failing job in the given order, exactly as libbz2 reports it for the data
// decoded front to back.
std::vector<Bzip2Output> decode_bzip2_jobs(std::span<const Bzip2Job> jobs);

}  // namespace updater
