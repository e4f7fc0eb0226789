// Writing a file under a name that nothing may occupy yet.
#pragma once

#include <filesystem>
#include <string_view>

namespace updater {

enum class NewFileOutcome { written, name_taken, failed };

// Creates `file` exclusively, writes `content` into it and writes it through to the disk before
// closing it. The creation fails with name_taken when anything is at that name already, a link
// included (dangling or not), so that nothing is ever written through a link that somebody put
// there. A file left half-written by a failed write or flush is removed again (failed).
NewFileOutcome write_new_file(const std::filesystem::path& file, std::string_view content) noexcept;

}  // namespace updater
