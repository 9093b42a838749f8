# korvel_identity_fixtures(<target> <folder>): makes in <folder> the entries
# the file identity tests name, and tells <target> where they are.
function(korvel_identity_fixtures target folder)
  file(MAKE_DIRECTORY "${folder}/package")
  file(WRITE "${folder}/LongFileName.py" "value = 1\n")
  file(WRITE "${folder}/same_content.py" "value = 1\n")
  file(WRITE "${folder}/package/__init__.py" "")
  foreach(link hard_link.py symbolic_link.py package_link dangling_link)
    file(REMOVE "${folder}/${link}")
  endforeach()
  file(CREATE_LINK "${folder}/LongFileName.py" "${folder}/hard_link.py")
  file(CREATE_LINK "LongFileName.py" "${folder}/symbolic_link.py" SYMBOLIC)
  file(CREATE_LINK "package" "${folder}/package_link" SYMBOLIC)
  file(CREATE_LINK "gone.py" "${folder}/dangling_link" SYMBOLIC)
  # Drive Z: is the Linux file system under Wine.
  set(shown "${folder}")
  if(WIN32)
    set(shown "Z:${folder}")
  endif()
  target_compile_definitions(${target} PRIVATE
    "KORVEL_IDENTITY_FIXTURES=\"${shown}\"")
endfunction()
