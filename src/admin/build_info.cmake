# Writes the source revision and its commit time (seconds since the epoch,
# UTC) into OUTPUT. Outside a git checkout the revision is "unknown" and the
# time is SOURCE_DATE_EPOCH, or 0.
set(revision "unknown")
set(commit_time "0")
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(commit_time "$ENV{SOURCE_DATE_EPOCH}")
endif()
find_program(GIT_EXECUTABLE git)
if(GIT_EXECUTABLE)
  execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE_DIR}" log -1 --format=%h%n%ct
                  OUTPUT_VARIABLE git_out ERROR_QUIET RESULT_VARIABLE git_rc
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(git_rc EQUAL 0 AND git_out MATCHES "^([0-9a-f]+)\n([0-9]+)$")
    set(revision "${CMAKE_MATCH_1}")
    set(commit_time "${CMAKE_MATCH_2}")
  endif()
endif()
set(text "// Generated at build time from the source revision.
#include <cstdint>
namespace scrivette::admin::generated {
extern const char kSourceRevision[] = \"${revision}\";
extern const int64_t kCommitTime = ${commit_time};
}  // namespace scrivette::admin::generated
")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
else()
  set(old "")
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
