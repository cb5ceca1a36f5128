# Fails the configure step when a layer includes a header of a layer above it.
# The layers, bottom first; each may include its own headers and those of the
# layers listed before it. Simulator, tests and benchmarks sit above them all,
# and production code never includes the simulator or the tests.
set(RIREVOVOZO_LAYERS common link protocol sdk python)

function(rirevovozo_check_layering)
  set(allowed "")
  foreach(layer IN LISTS RIREVOVOZO_LAYERS)
    list(APPEND allowed ${layer})
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS
         ${PROJECT_SOURCE_DIR}/${layer}/*.h ${PROJECT_SOURCE_DIR}/${layer}/*.hpp ${PROJECT_SOURCE_DIR}/${layer}/*.cpp)
    foreach(source IN LISTS sources)
      file(STRINGS ${source} includes REGEX "^#include \"[a-z_]+/")
      foreach(line IN LISTS includes)
        string(REGEX MATCH "^#include \"([a-z_]+)/" _ "${line}")
        set(target_layer ${CMAKE_MATCH_1})
        list(FIND allowed ${target_layer} found)
        if(found EQUAL -1)
          file(RELATIVE_PATH shown ${PROJECT_SOURCE_DIR} ${source})
          message(FATAL_ERROR "${shown}: layer '${layer}' must not include '${target_layer}/' (${line})")
        endif()
      endforeach()
    endforeach()
  endforeach()
endfunction()
