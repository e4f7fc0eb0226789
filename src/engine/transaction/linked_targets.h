// Refusing installed paths that a link inside the install directory carries elsewhere.
#pragma once

#include <filesystem>

#include "package/manifest.h"
#include "package/path_rules.h"

namespace updater {

// Every installed path that `manifest` names (each file entry's `path`, a "bsdiff" entry's base
// file, each delete entry) is joined to `install` by name, so a link on the way would carry the
// replacement, the patch's reading or the deletion to wherever it leads. Before any pass, the
// folder of each such path is resolved with its links; the update is refused with
// UpdateApplyError when that folder does not lie at or below `install` ("更新目标位于安装目录之外：
// {relative}"), when the resolved path names the user's data ("更新清单试图覆盖用户数据：
// {relative}"), or when two paths reach one file through different folders ("更新清单重复列出同一
// 文件：{relative}"). The paths are checked in pass order up to the first value that the path rules
// refuse, which the passes report in their turn. `install` must be resolved already.
void refuse_targets_that_links_lead_astray(const Manifest& manifest,
                                           const std::filesystem::path& install);

// The path below `install` that `relative` (not empty) really reaches once the links of its
// folders are followed; its last component stays as written, since a link there is itself what is
// replaced or deleted. Raises UpdateApplyError "更新目标位于安装目录之外：{relative}" when that
// folder does not lie at or below `install`, and "更新清单试图覆盖用户数据：{relative}" when the
// path reached names the user's data. `install` must be resolved already.
RelativePath reached_path(const std::filesystem::path& install, const RelativePath& relative);

}  // namespace updater
