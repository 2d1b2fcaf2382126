# The media libraries are reached through the entry points of Src/FFEntryPoints.list only. These
# helpers generate the slots and trampolines from it, and check after every build that the code
# calls nothing of the libraries the list does not name.

set(FF_ENTRY_POINT_LIST ${PROJECT_SOURCE_DIR}/Src/FFEntryPoints.list)

# ff_generate_entry_points(output_var): the generated source for the component library.
function(ff_generate_entry_points output_var)
  set(output ${CMAKE_CURRENT_BINARY_DIR}/FFEntryPoints.cpp)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DLIST=${FF_ENTRY_POINT_LIST} -DOUTPUT=${output}
            -P ${PROJECT_SOURCE_DIR}/cmake/GenEntryPoints.cmake
    DEPENDS ${FF_ENTRY_POINT_LIST} ${PROJECT_SOURCE_DIR}/cmake/GenEntryPoints.cmake
            ${PROJECT_SOURCE_DIR}/cmake/EntryPointList.cmake
    COMMENT "Generating the media libraries' entry points"
    VERBATIM)
  set(${output_var} ${output} PARENT_SCOPE)
endfunction()

function(ff_collect_targets dir out_var)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    ff_collect_targets(${subdir} sub)
    list(APPEND targets ${sub})
  endforeach()
  set(${out_var} ${targets} PARENT_SCOPE)
endfunction()

# ff_check_entry_points(): a build step over the objects of every program and library of the
# project; it fails when one of them uses a function of the media libraries that the list does not
# name, or one of their data symbols, or when the list names a mandatory function they lack, and
# (unless they are linked directly) when a program of the project links one of the libraries.
function(ff_check_entry_points)
  ff_collect_targets(${PROJECT_SOURCE_DIR} targets)
  set(objects "")
  set(programs "")
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "STATIC_LIBRARY" OR type STREQUAL "EXECUTABLE")
      list(APPEND objects "$<TARGET_OBJECTS:${target}>")
    endif()
    if(type STREQUAL "EXECUTABLE" AND NOT FF_LINK_DIRECT)
      list(APPEND programs "$<TARGET_FILE:${target}>")
    endif()
  endforeach()
  set(stamp ${CMAKE_BINARY_DIR}/entry_points_checked.stamp)
  set(object_list ${CMAKE_BINARY_DIR}/entry_point_objects.txt)
  file(GENERATE OUTPUT ${object_list} CONTENT "$<JOIN:${objects},\n>\n")
  set(program_list ${CMAKE_BINARY_DIR}/entry_point_programs.txt)
  file(GENERATE OUTPUT ${program_list} CONTENT "$<JOIN:${programs},\n>\n")
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DLIST=${FF_ENTRY_POINT_LIST} -DOBJECT_LIST=${object_list}
            -DPROGRAM_LIST=${program_list} -DREADELF=${CMAKE_READELF}
            "-DLIBRARIES=${FFMPEG_LINK_LIBRARIES}" -DNM=${CMAKE_NM} -DSTAMP=${stamp}
            -P ${PROJECT_SOURCE_DIR}/cmake/ScanEntryPoints.cmake
    DEPENDS ${objects} ${programs} ${FF_ENTRY_POINT_LIST} ${PROJECT_SOURCE_DIR}/cmake/ScanEntryPoints.cmake
            ${object_list} ${program_list}
    COMMENT "Checking the media-library calls against Src/FFEntryPoints.list"
    VERBATIM)
  add_custom_target(check_entry_points ALL DEPENDS ${stamp})
endfunction()
