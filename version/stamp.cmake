# Writes OUTPUT, the revision being built and when it was first built, at
# every build; the file is rewritten only when the revision changes, so an
# unchanged revision recompiles nothing.
set(commit "unknown")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(
    COMMAND ${GIT_EXECUTABLE} rev-parse --short HEAD
    WORKING_DIRECTORY ${SOURCE_DIR}
    OUTPUT_VARIABLE git_commit
    OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET
    RESULT_VARIABLE git_result)
  if(git_result EQUAL 0 AND git_commit)
    set(commit "${git_commit}")
  endif()
endif()

set(commit_line "#define TERVANE_COMMIT \"${commit}\"")
if(EXISTS "${OUTPUT}")
  file(STRINGS "${OUTPUT}" old_lines REGEX "^#define TERVANE_COMMIT ")
  if(old_lines STREQUAL commit_line)
    return()
  endif()
endif()
string(TIMESTAMP date "%Y-%m-%dT%H:%M:%SZ" UTC)
file(WRITE "${OUTPUT}" "${commit_line}\n#define TERVANE_BUILD_DATE \"${date}\"\n")
