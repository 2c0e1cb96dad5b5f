# Fails when a source file includes a header of a layer its own layer may not
# depend on. The layers form a chain, each using only those before it:
#   runtime <- config <- ports <- telnet <- redirect <- modem
# control uses runtime, config and ports (the port set it sees is declared
# in control itself); core uses everything. A cycle between layers needs at
# least one include against this order, so it is caught here, before a line
# is compiled. Unit tests and their support headers may reach further up to
# build a realistic fixture; they are not part of any layer's library.
#
# Run as: cmake -DSOURCE_DIR=<top> -DSTAMP=<file> -P CheckLayerIncludes.cmake
set(allowed_runtime runtime)
set(allowed_config runtime config)
set(allowed_ports runtime config ports)
set(allowed_telnet runtime config ports telnet)
set(allowed_redirect runtime config ports telnet redirect)
set(allowed_modem runtime config ports telnet redirect modem)
set(allowed_control runtime config ports control)
set(allowed_core runtime config ports telnet redirect modem control core)

set(dirs common/runtime common/config daemon/ports daemon/telnet daemon/redirect daemon/modem
         daemon/control daemon/core)
set(failures "")
foreach(dir ${dirs})
  get_filename_component(layer ${dir} NAME)
  file(GLOB files ${SOURCE_DIR}/${dir}/*.h ${SOURCE_DIR}/${dir}/*.cpp)
  list(FILTER files EXCLUDE REGEX "(_test\\.cpp|TestSupport\\.h|_fuzz\\.cpp)$")
  foreach(f ${files})
    file(STRINGS ${f} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"(common|daemon)/")
    foreach(line ${includes})
      string(REGEX REPLACE ".*\"(common|daemon)/([A-Za-z0-9_]+)/.*" "\\2" used "${line}")
      list(FIND allowed_${layer} ${used} found)
      if(found EQUAL -1)
        file(RELATIVE_PATH rel ${SOURCE_DIR} ${f})
        string(APPEND failures "  ${rel}: ${layer} may not include ${used}: ${line}\n")
      endif()
    endforeach()
  endforeach()
endforeach()
if(failures)
  message(FATAL_ERROR "Include against the layer order:\n${failures}")
endif()
if(STAMP)
  file(TOUCH ${STAMP})
endif()
