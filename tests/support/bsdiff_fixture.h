// BSDIFF40 patches written in the test program itself, for where Debian's bsdiff cannot run
// (the Windows test programs).
#pragma once

#include <string>

namespace test_support {

// A valid BSDIFF40 patch that turns `old_content` into `new_content`: one control triple whose
// diff bytes cover the common length and whose extra bytes hold the rest, every block compressed
// with bzip2. Not small, but made of every part an applier reads.
std::string make_bsdiff_patch(const std::string& old_content, const std::string& new_content);

}  // namespace test_support
