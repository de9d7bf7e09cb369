# Warnings for every target built here; SPOOLCHUNK_WERROR makes them errors (CI turns it on).
option(SPOOLCHUNK_WERROR "Treat compiler warnings as errors" OFF)

add_compile_options(-Wall -Wextra)
if(SPOOLCHUNK_WERROR)
  add_compile_options(-Werror)
endif()
