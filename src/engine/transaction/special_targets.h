// Refusing installed paths that are neither files, folders nor links: FIFOs, devices, sockets.
#pragma once

#include <filesystem>

#include "package/manifest.h"

namespace updater {

// An installed path that a run reads or deletes must not be a FIFO or a device: opening a FIFO
// waits for a writer that may never come, with the install lock held, and a device gives
// endless or empty content. Before any pass, each path that `manifest` names is examined in pass
// order up to the first value that the path rules refuse (the passes report that one in their
// turn): a file entry's `path` and a delete entry as they lie, a link there not followed (the link
// itself is what is replaced or deleted); a "bsdiff" entry's base file with its links followed,
// since that is what is read. Refused with UpdateApplyError "更新目标不是普通文件：{relative}" or
// "二进制差分基础文件不是普通文件：{relative}". A missing path, a folder or a link pass: the
// passes deal with them as before. `install` must be resolved already.
void refuse_special_file_targets(const Manifest& manifest, const std::filesystem::path& install);

}  // namespace updater
