#include "version/version.h"

#include "build_stamp.h"

#define TERVANE_STR2(x) #x
#define TERVANE_STR(x) TERVANE_STR2(x)

// The build normally defines these three (the commit in build_stamp.h);
// these keep a build by other means compiling and honest about what it does
// not know.
#ifndef TERVANE_VERSION
#define TERVANE_VERSION "dev"
#endif
#ifndef TERVANE_COMMIT
#define TERVANE_COMMIT "unknown"
#endif
#ifndef TERVANE_BUILD_MODE
#define TERVANE_BUILD_MODE "unknown"
#endif

// The time at which the program was linked, defined by an object that the
// build compiles just before the link (see CMakeLists.txt). Weak, so that a
// program linked without that object still links, its date null.
extern "C" {
[[gnu::weak]] extern const char tervane_build_date[];
}

namespace tervane::version {
namespace {

// clang defines __GNUC__ as well, so it is asked first.
constexpr const char* toolchain() {
#if defined(__clang__)
  return "clang " TERVANE_STR(__clang_major__) "." TERVANE_STR(__clang_minor__) "." TERVANE_STR(__clang_patchlevel__);
#elif defined(__GNUC__)
  return "g++ " TERVANE_STR(__GNUC__) "." TERVANE_STR(__GNUC_MINOR__) "." TERVANE_STR(__GNUC_PATCHLEVEL__);
#else
  return "unknown";
#endif
}

constexpr const char* os() {
#if defined(__linux__)
  return "linux";
#else
  return "unknown";
#endif
}

// Architecture names as Debian's and Go's tooling spell them.
constexpr const char* arch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
  return "ppc64le";
#elif defined(__s390x__)
  return "s390x";
#else
  return "unknown";
#endif
}

const char* buildDate() { return tervane_build_date != nullptr ? tervane_build_date : "unknown"; }

}  // namespace

std::string Info::String() const {
  return Version + " (" + Commit + ") built on " + Date + " [" + BuildMode + "] with " + ToolchainVersion + " for " +
         Platform;
}

Info Get() {
  return Info{
      TERVANE_VERSION,    TERVANE_COMMIT, buildDate(),
      TERVANE_BUILD_MODE, toolchain(),    std::string(os()) + "/" + arch(),
  };
}

std::string Full() { return Get().String(); }

}  // namespace tervane::version
