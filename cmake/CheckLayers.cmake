# qz_check_layers(TOP ... BOTTOM): the folders of src/, highest layer first.
# A file may include headers of its own folder and of the folders below it,
# never of one above: such an include stops the configuration with the file
# and the line. (The libraries link downward only as well, so a call up would
# fail to link; this catches the header-only cases too.) Re-runs whenever a
# source file is added or removed.
function(qz_check_layers)
  set(layers ${ARGN})
  list(LENGTH layers count)
  set(failures "")
  foreach(index RANGE 0 ${count})
    if(index EQUAL count)
      break()
    endif()
    list(GET layers ${index} layer)
    # The layers above this one, which it must not include.
    set(above "")
    if(index GREATER 0)
      math(EXPR last "${index} - 1")
      foreach(upper RANGE 0 ${last})
        list(GET layers ${upper} name)
        list(APPEND above ${name})
      endforeach()
    endif()
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS
         ${PROJECT_SOURCE_DIR}/src/${layer}/*.h ${PROJECT_SOURCE_DIR}/src/${layer}/*.cpp
         ${PROJECT_SOURCE_DIR}/src/${layer}/*.cpp.in)
    foreach(source ${sources})
      file(STRINGS ${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]+\"[a-z0-9_]+/")
      foreach(line ${includes})
        string(REGEX REPLACE "^[^\"]*\"([a-z0-9_]+)/.*$" "\\1" target "${line}")
        if(target IN_LIST above)
          file(RELATIVE_PATH shown ${PROJECT_SOURCE_DIR} ${source})
          string(APPEND failures "\n  ${shown}: ${line} (${layer} is below ${target})")
        endif()
      endforeach()
    endforeach()
  endforeach()
  if(failures)
    list(JOIN layers " > " order)
    message(FATAL_ERROR "An include points up the layers (${order}):${failures}")
  endif()
endfunction()
