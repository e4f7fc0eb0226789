// Micro-benchmarks of the per-file costs that dominate an installation of many small files:
//   sha256_file against the same digest computed on bytes already in memory (the difference is
//   the cost of opening and reading the file), and apply_bsdiff on small and mid-sized binaries
//   (fixed costs per patch: reading, decoding three blocks, writing).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <unistd.h>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "files/file_ops.h"
#include "patch/bsdiff_apply.h"

namespace {

namespace fs = std::filesystem;

// Defined before the object that removes it, so that it is still alive when that object's
// destructor runs at exit.
const fs::path scratch =
    fs::temp_directory_path() / ("updater_micro_bench_" + std::to_string(getpid()));

struct ScratchFolder {
  ScratchFolder() { fs::create_directories(scratch); }
  ~ScratchFolder() {
    std::error_code ignored;
    fs::remove_all(scratch, ignored);
  }
} scratch_folder;

std::vector<std::uint8_t> code_like_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<std::uint8_t> out(size);
  for (std::size_t i = 0; i < size; ++i) {
    // Few distinct values, many repeats: roughly as compressible as machine code.
    out[i] = static_cast<std::uint8_t>((random() % 7 == 0) ? random() : (i * 31) >> 3);
  }
  return out;
}

fs::path write_bytes(const std::string& name, const std::vector<std::uint8_t>& bytes) {
  const fs::path path = scratch / name;
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    throw std::runtime_error("cannot write " + path.string());
  }
  return path;
}

void BM_sha256_file(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const fs::path file = write_bytes("hash_" + std::to_string(size), code_like_bytes(size, 1));
  for (auto _ : state) {
    benchmark::DoNotOptimize(updater::sha256_file(file));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_sha256_in_memory(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::vector<std::uint8_t> bytes = code_like_bytes(size, 1);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  for (auto _ : state) {
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
      state.SkipWithError("EVP_Digest failed");
      break;
    }
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_apply_bsdiff(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> old_bytes = code_like_bytes(size, 2);
  std::vector<std::uint8_t> new_bytes = old_bytes;
  std::mt19937 random(3);
  for (std::size_t i = 0; i < new_bytes.size(); i += 1 + random() % 3000) {
    new_bytes[i] = static_cast<std::uint8_t>(new_bytes[i] + 1 + random() % 12);
  }
  new_bytes.insert(new_bytes.begin() + static_cast<std::ptrdiff_t>(size / 2), 500, 0x90);
  const std::string tag = std::to_string(size);
  const fs::path old_file = write_bytes("old_" + tag, old_bytes);
  const fs::path target_file = write_bytes("target_" + tag, new_bytes);
  const fs::path patch_file = scratch / ("patch_" + tag);
  // Debian's bsdiff makes the patch, as a publisher's tool would.
  const std::string command = "bsdiff '" + old_file.string() + "' '" + target_file.string() +
                              "' '" + patch_file.string() + "'";
  if (std::system(command.c_str()) != 0) {
    state.SkipWithError("bsdiff failed");
    return;
  }
  const fs::path new_file = scratch / ("new_" + tag);
  for (auto _ : state) {
    // The transaction writes every staged file anew; truncating an existing one would add the
    // file system's cost of freeing its blocks.
    state.PauseTiming();
    fs::remove(new_file);
    state.ResumeTiming();
    updater::apply_bsdiff(old_file, patch_file, new_file);
  }
  if (fs::file_size(new_file) != new_bytes.size() ||
      std::system(("cmp -s '" + new_file.string() + "' '" + target_file.string() + "'").c_str()) !=
          0) {
    state.SkipWithError("apply_bsdiff did not rebuild the new file");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * new_bytes.size()));
  state.counters["patch_bytes"] = static_cast<double>(fs::file_size(patch_file));
}

BENCHMARK(BM_sha256_file)->Arg(4 << 10)->Arg(256 << 10)->Arg(16 << 20)->UseRealTime();
BENCHMARK(BM_sha256_in_memory)->Arg(4 << 10)->Arg(256 << 10)->Arg(16 << 20);
BENCHMARK(BM_apply_bsdiff)->Arg(16 << 10)->Arg(512 << 10)->Arg(8 << 20)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
