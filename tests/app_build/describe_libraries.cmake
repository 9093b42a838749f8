# korvel_describe_libraries(OUTPUT file BASELINE target [EXCEPT regex]):
# writes how korvel's libraries are defined in this build (their sources,
# definitions, options, include folders, link libraries and options,
# visibility and names), one property a line (its items joined by " | "),
# leaving out every item that the target BASELINE has too: the settings of the build around korvel (an
# app's apply_standard_settings; korvel's own build's project-wide options,
# such as the sanitizers'), which are not part of korvel's description.
# Items matching EXCEPT are left out too. The app-build test compares the
# file of korvel's own build with that of the app's build.
function(korvel_describe_libraries)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "OUTPUT;BASELINE;EXCEPT" "")
  set(list_properties
    SOURCES COMPILE_DEFINITIONS COMPILE_OPTIONS COMPILE_FEATURES
    INCLUDE_DIRECTORIES LINK_LIBRARIES LINK_OPTIONS LINK_DEPENDS
    INTERFACE_COMPILE_DEFINITIONS INTERFACE_COMPILE_OPTIONS
    INTERFACE_INCLUDE_DIRECTORIES INTERFACE_LINK_LIBRARIES
    MANUALLY_ADDED_DEPENDENCIES)
  set(value_properties
    TYPE CXX_STANDARD CXX_EXTENSIONS POSITION_INDEPENDENT_CODE
    CXX_VISIBILITY_PRESET VISIBILITY_INLINES_HIDDEN PREFIX OUTPUT_NAME)
  set(description "")
  foreach(target korvel_text_paths korvel_python_bridge korvel_bridge korvel_plugin)
    if(NOT TARGET ${target})
      string(APPEND description "${target}: no such target\n")
      continue()
    endif()
    foreach(property IN LISTS list_properties)
      get_target_property(items ${target} ${property})
      get_target_property(baseline_items ${arg_BASELINE} ${property})
      if(NOT items)
        set(items "")
      endif()
      # One occurrence for each of the baseline's, the last: what the build
      # around korvel adds comes after korvel's own (-Wall may be in both).
      if(baseline_items AND items)
        list(REVERSE items)
        foreach(item IN LISTS baseline_items)
          list(FIND items "${item}" index)
          if(index GREATER -1)
            list(REMOVE_AT items ${index})
          endif()
        endforeach()
        list(REVERSE items)
      endif()
      if(arg_EXCEPT)
        list(FILTER items EXCLUDE REGEX "${arg_EXCEPT}")
      endif()
      list(JOIN items " | " items)
      string(APPEND description "${target} ${property}: ${items}\n")
    endforeach()
    foreach(property IN LISTS value_properties)
      get_target_property(value ${target} ${property})
      string(APPEND description "${target} ${property}: ${value}\n")
    endforeach()
  endforeach()
  file(WRITE "${arg_OUTPUT}" "${description}")
endfunction()
