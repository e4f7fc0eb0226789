// A file whose name only changes its letter case from one release to the next.
#pragma once

#include <vector>

#include "package/manifest.h"

namespace updater {

// A package renames such a file as a delete entry for the old spelling and a file entry for the
// new one. Where names are found whatever their letter case (Windows), both name one file: the
// file entry then installs the new content under the new spelling in place of the old file, and
// the deletion has nothing left to do. Returns, for each delete entry in order, whether it is
// such an old spelling. A delete entry that names a file entry's file in the same spelling is
// refused ("更新清单重复列出同一文件：…"): its backup would overwrite the file entry's. Delete
// values that the path rules refuse are left for the delete pass, which reports them in their turn.
std::vector<bool> deletions_of_old_spellings(const Manifest& manifest);

}  // namespace updater
