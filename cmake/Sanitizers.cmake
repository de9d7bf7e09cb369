# Checked builds, for every target and for the C client that the tests compile:
#   SPOOLCHUNK_SANITIZE=address,undefined   AddressSanitizer (with LeakSanitizer) and UBSan
#   SPOOLCHUNK_SANITIZE=thread              ThreadSanitizer
#   SPOOLCHUNK_COVERAGE=ON                  gcov instrumentation, for gcovr
set(SPOOLCHUNK_SANITIZE "" CACHE STRING "Sanitizers to build with, as for -fsanitize=")
option(SPOOLCHUNK_COVERAGE "Build with coverage instrumentation" OFF)

set(checked_flags "")
if(SPOOLCHUNK_SANITIZE)
  string(APPEND checked_flags
    " -fsanitize=${SPOOLCHUNK_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer")
endif()
if(SPOOLCHUNK_COVERAGE)
  string(APPEND checked_flags " --coverage")
endif()
# Through the flag variables rather than add_compile_options, so that the C client built by
# the tests is instrumented alike.
string(APPEND CMAKE_C_FLAGS "${checked_flags}")
string(APPEND CMAKE_CXX_FLAGS "${checked_flags}")
string(APPEND CMAKE_EXE_LINKER_FLAGS "${checked_flags}")
string(APPEND CMAKE_SHARED_LINKER_FLAGS "${checked_flags}")
