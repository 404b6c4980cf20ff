# Which modules a module's files may include, and the check that refuses a
# wrong-direction include at configure time (the include paths refuse it at
# compile time too: a module exposes only its own folder).
#
#   base <- p2p <- network <- agent <- desktop
#   base <- protocol <- network, agent, desktop (desktop reads the node's identity file)
#
# Usable from a build (include()) and as a script:
#   cmake -DROOT=<dir> -DMODULE=<name> -P cmake/ModuleBoundaries.cmake
# which prints each offending include and fails.

# Script mode starts with no policies set; IN_LIST needs this one.
cmake_policy(SET CMP0057 NEW)

set(VELTHORNE_MAY_INCLUDE_base base)
set(VELTHORNE_MAY_INCLUDE_p2p base p2p)
set(VELTHORNE_MAY_INCLUDE_protocol base protocol)
set(VELTHORNE_MAY_INCLUDE_network base p2p protocol network)
set(VELTHORNE_MAY_INCLUDE_agent base p2p protocol network agent)
set(VELTHORNE_MAY_INCLUDE_desktop base protocol network agent desktop)
set(VELTHORNE_ALL_INCLUDE_ROOTS base p2p protocol network agent desktop)

# velthorne_wrong_includes(<root> <module> <out-var>): "file:line: include"
# entries for every project include in <root>/<module> that points at a
# module <module> may not include.
function(velthorne_wrong_includes root module out)
  set(allowed ${VELTHORNE_MAY_INCLUDE_${module}})
  file(GLOB_RECURSE files ${root}/${module}/*.cpp ${root}/${module}/*.hpp ${root}/${module}/*.h ${root}/${module}/*.in)
  set(found "")
  foreach(f IN LISTS files)
    file(STRINGS ${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[a-z0-9_]+/")
    foreach(l IN LISTS lines)
      string(REGEX MATCH "\"([a-z0-9_]+)/[^\"]*\"" inc "${l}")
      set(target_module ${CMAKE_MATCH_1})
      if(target_module IN_LIST VELTHORNE_ALL_INCLUDE_ROOTS AND NOT target_module IN_LIST allowed)
        file(RELATIVE_PATH rel ${root} ${f})
        list(APPEND found "${rel}: ${module} may not include ${inc}")
      endif()
    endforeach()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND NOT CMAKE_PARENT_LIST_FILE)
  velthorne_wrong_includes(${ROOT} ${MODULE} wrong)
  foreach(w IN LISTS wrong)
    message("${w}")
  endforeach()
  if(wrong)
    message(FATAL_ERROR "wrong-direction includes in ${MODULE}")
  endif()
endif()
