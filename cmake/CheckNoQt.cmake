# ff_check_no_qt(target source_dir excluded_dir)
#
# Fails the configuration when the target links a Qt library, and adds a build step to the target
# that fails when a source file under source_dir (outside excluded_dir) includes a Qt header.
function(ff_check_no_qt target source_dir excluded_dir)
  foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
    get_target_property(libs ${target} ${property})
    if(libs)
      foreach(lib IN LISTS libs)
        if(lib MATCHES "Qt[0-9]*::|libQt|Qt[0-9]*(Core|Gui|Widgets)")
          message(FATAL_ERROR "${target} links ${lib}: the component library must not depend on Qt")
        endif()
      endforeach()
    endif()
  endforeach()
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${target}_no_qt.stamp)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${source_dir}/*.h ${source_dir}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "^${excluded_dir}/")
  set(list_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_sources.txt)
  file(WRITE ${list_file} "${sources}")
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DSTAMP=${stamp} -DSOURCE_LIST=${list_file}
            -P ${PROJECT_SOURCE_DIR}/cmake/ScanNoQt.cmake
    DEPENDS ${sources} ${PROJECT_SOURCE_DIR}/cmake/ScanNoQt.cmake
    COMMENT "Checking that ${target} includes no Qt header"
    VERBATIM)
  add_custom_target(${target}_no_qt DEPENDS ${stamp})
  add_dependencies(${target} ${target}_no_qt)
endfunction()
