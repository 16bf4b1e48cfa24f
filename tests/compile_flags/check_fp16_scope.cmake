# Checks which engine sources get the half-precision compiler flags (ENGINE: every engine source,
# FLAGGED: those compiled with the flags, both ;-separated). A flagged file must hold kernels only:
# no layer's core level (`namespace core {`) and no registration; every source that calls a
# half-precision arithmetic intrinsic must be flagged.
cmake_policy(SET CMP0007 NEW)
set(failures "")
foreach(src IN LISTS ENGINE)
  file(READ "${src}" text)
  list(FIND FLAGGED "${src}" at)
  if(at GREATER -1)
    if(text MATCHES "namespace core {" OR text MATCHES "registerCreator")
      string(APPEND failures "\n  flagged but not a kernel file: ${src}")
    endif()
  elseif(text MATCHES "v[a-z0-9_]+_f16\\(")
    string(APPEND failures "\n  calls a half-precision intrinsic but is not flagged: ${src}")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "half-precision flags:${failures}")
endif()
