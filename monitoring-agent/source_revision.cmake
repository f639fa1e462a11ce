# Writes the header that holds the source revision the agent reports: the commit checked out in SOURCE_DIR, or
# forty zeros for a tree without its history (no git, or SOURCE_DIR not the top of a checkout). Runs on every
# build and rewrites OUTPUT only when its text changes, so only a new commit recompiles what includes it.
#   cmake -DSOURCE_DIR=<tree> -DOUTPUT=<header> [-DGIT_EXECUTABLE=<git>] -P source_revision.cmake
set(revision "0000000000000000000000000000000000000000")
if(GIT_EXECUTABLE)
  # Asking git, not reading .git: in a worktree .git is a file naming the real directory.
  execute_process(COMMAND "${GIT_EXECUTABLE}" rev-parse --show-toplevel HEAD
                  WORKING_DIRECTORY "${SOURCE_DIR}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE answer ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(status EQUAL 0)
    string(REPLACE "\n" ";" answer "${answer}")
    list(LENGTH answer answer_lines)
    if(answer_lines EQUAL 2)
      list(GET answer 0 top)
      list(GET answer 1 head)
      file(REAL_PATH "${top}" top)
      file(REAL_PATH "${SOURCE_DIR}" source)
      # A tree unpacked inside some other checkout is not that checkout.
      if(top STREQUAL source AND head MATCHES "^[0-9a-f]+$")
        string(LENGTH "${head}" head_length)
        if(head_length EQUAL 40)
          set(revision "${head}")
        endif()
      endif()
    endif()
  endif()
endif()

string(CONCAT text "// Written by the build: the source revision the agent reports.\n"
                   "#pragma once\n"
                   "#define AGENT_SOURCE_REVISION \"${revision}\"\n")
set(previous "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" previous)
endif()
if(NOT previous STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
