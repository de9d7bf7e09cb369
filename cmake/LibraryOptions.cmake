# Compile and link settings shared by the libraries of this project (the spool-file core, the
# faces on top of it and the bundled GStreamer 0.10 core stand-in): C++ without its runtime,
# hidden symbols except the exported API, and an export map that the linker enforces.

# spoolchunk_code_options(<target>): how every piece of library code is compiled, the static
# core included.
function(spoolchunk_code_options target)
  target_compile_features(${target} PRIVATE cxx_std_20)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-threadsafe-statics>
    -fvisibility=hidden
    $<$<COMPILE_LANGUAGE:CXX>:-fvisibility-inlines-hidden>)
endfunction()

# spoolchunk_library_options(<target> <export-map>)
function(spoolchunk_library_options target export_map)
  spoolchunk_code_options(${target})
  # Linking with the C driver keeps libstdc++ out of the link: any use of the C++ runtime
  # shows up as an undefined symbol, which --no-undefined turns into a link error.
  set_target_properties(${target} PROPERTIES
    LINKER_LANGUAGE C
    LINK_DEPENDS ${export_map})
  target_link_options(${target} PRIVATE
    -Wl,--version-script=${export_map}
    -Wl,--no-undefined
    -Wl,--as-needed
    -Wl,-z,relro,-z,now)
endfunction()
