# Sets `out` to 1 when the build reads and writes WAV through libsndfile,
# else 0: the library that holds the WAV code says so by its
# X1TAP_HAVE_SNDFILE definition.
function(magno_with_sndfile out)
  set(result 0)
  foreach(lib magno_signal_wav magno_signal x1tap_wav)
    if(TARGET ${lib})
      get_target_property(defs ${lib} INTERFACE_COMPILE_DEFINITIONS)
      if("X1TAP_HAVE_SNDFILE=1" IN_LIST defs)
        set(result 1)
      endif()
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()
