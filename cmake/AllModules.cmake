# quillon_all_modules(<out-var>): every module library defined so far, for test and benchmark
# executables that span modules.
function(quillon_all_modules out)
  set(found)
  foreach(module IN LISTS QUILLON_MODULES)
    if(TARGET quillon_${module})
      list(APPEND found quillon::${module})
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()
