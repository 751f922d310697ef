// Build information and the one-line version text printed by -version.
//
// The version, the commit, the build date and the build mode are fixed by
// the build (compile definitions of this module only, so that a new commit
// rebuilds one file); the toolchain and the platform come from the
// compiler's own macros. Each text is inserted into the line as it is, with
// no quoting or escaping.
//
// Thread safety: pure functions over constants.
#pragma once

#include <string>

namespace tervane::version {

struct Info {
  std::string Version;
  std::string Commit;
  std::string Date;       // UTC, RFC 3339
  std::string BuildMode;  // lower-case build type, "unknown" when the build named none
  std::string ToolchainVersion;
  std::string Platform;  // "linux/amd64" and the like

  // "VERSION (COMMIT) built on DATE [MODE] with TOOLCHAIN for PLATFORM".
  std::string String() const;
};

// The build information of this program. Cannot fail.
Info Get();

// Get().String().
std::string Full();

}  // namespace tervane::version
