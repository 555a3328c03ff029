# qz_check_layers(TOP ... BOTTOM): the folders of src/, highest layer first.
# An entry may name several folders, separated by spaces ("http runner"):
# they stand side by side. A file may include headers of its own folder and
# of the layers below its own, never of one above nor of a folder beside
# its own: such an include stops the configuration with the file and the
# line. (The libraries link downward only as well, so a call up would fail
# to link; this catches the header-only cases too.) Re-runs whenever a
# source file is added or removed.
function(qz_check_layers)
  set(layers ${ARGN})
  set(failures "")
  set(above "")
  foreach(entry ${layers})
    string(REPLACE " " ";" folders "${entry}")
    foreach(folder ${folders})
      # What this folder must not include: the layers above it, and the
      # folders beside it.
      set(forbidden ${above} ${folders})
      list(REMOVE_ITEM forbidden ${folder})
      file(GLOB_RECURSE sources CONFIGURE_DEPENDS
           ${PROJECT_SOURCE_DIR}/src/${folder}/*.h ${PROJECT_SOURCE_DIR}/src/${folder}/*.cpp
           ${PROJECT_SOURCE_DIR}/src/${folder}/*.cpp.in)
      foreach(source ${sources})
        file(STRINGS ${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]+\"[a-z0-9_]+/")
        foreach(line ${includes})
          string(REGEX REPLACE "^[^\"]*\"([a-z0-9_]+)/.*$" "\\1" target "${line}")
          if(target IN_LIST forbidden)
            file(RELATIVE_PATH shown ${PROJECT_SOURCE_DIR} ${source})
            if(target IN_LIST folders)
              string(APPEND failures "\n  ${shown}: ${line} (${folder} stands beside ${target})")
            else()
              string(APPEND failures "\n  ${shown}: ${line} (${folder} is below ${target})")
            endif()
          endif()
        endforeach()
      endforeach()
    endforeach()
    list(APPEND above ${folders})
  endforeach()
  if(failures)
    list(JOIN layers " > " order)
    message(FATAL_ERROR "An include points up or sideways (${order}):${failures}")
  endif()
endfunction()
