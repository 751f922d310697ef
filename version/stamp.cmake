# Writes OUTPUT with the commit being built: the short commit, followed by
# "-dirty" when tracked files differ from it. Runs at every build, but
# rewrites the file only when that text changes, so an unchanged commit
# recompiles nothing.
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
    # Untracked files (build trees among them) do not count. Without
    # optional locks, git refreshes the index's file times in memory only,
    # so a build never holds the index lock against the user's own git.
    execute_process(
      COMMAND ${GIT_EXECUTABLE} --no-optional-locks status --porcelain --untracked-files=no
      WORKING_DIRECTORY ${SOURCE_DIR}
      OUTPUT_VARIABLE git_changes
      ERROR_QUIET
      RESULT_VARIABLE git_result)
    if(git_result EQUAL 0 AND NOT git_changes STREQUAL "")
      string(APPEND commit "-dirty")
    endif()
  endif()
endif()

set(content "#define TERVANE_COMMIT \"${commit}\"\n")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old_content)
  if(old_content STREQUAL content)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${content}")
