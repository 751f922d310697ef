// Build information and the one-line version text printed by -version.
//
// The version, the commit and the build mode are fixed when this module is
// compiled (compile definitions and a stamped header of this module only, so
// that a new commit rebuilds one file); the commit ends in "-dirty" when
// tracked files differed from it. The build date is the time at which the
// program was linked, "unknown" in a program whose build did not stamp it.
// The toolchain and the platform come from the compiler's own macros. Each
// text is inserted into the line as it is, with no quoting or escaping.
//
// Thread safety: pure functions over constants.
#pragma once

#include <string>

namespace tervane::version {

struct Info {
  std::string Version;
  std::string Commit;     // short commit, "abc1234-dirty" when built with uncommitted changes
  std::string Date;       // of the link, UTC, RFC 3339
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
