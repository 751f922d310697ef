# Compiles OBJECT, which defines tervane_build_date as the current UTC time
# in RFC 3339 form, from a source written beside it. COMPILER and FLAGS (one
# string, split as a shell would) are the C++ compiler and the flags that
# choose its target.
#
# Run just before a program is linked. string(TIMESTAMP) takes the time from
# SOURCE_DATE_EPOCH when that is set, as reproducible builds want.
string(TIMESTAMP date "%Y-%m-%dT%H:%M:%SZ" UTC)
get_filename_component(dir "${OBJECT}" DIRECTORY)
set(source "${dir}/build_date.cpp")
file(WRITE "${source}" "extern \"C\" {\nextern const char tervane_build_date[];\nconst char tervane_build_date[] = \"${date}\";\n}\n")
separate_arguments(flags UNIX_COMMAND "${FLAGS}")
execute_process(
  COMMAND "${COMPILER}" ${flags} -c "${source}" -o "${OBJECT}"
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cannot compile the build date (${source})")
endif()
