# Assembles the fixture installer (run with cmake -P at build time):
#   OUT           the application folder to write (replaced whole)
#   INSTALLER     the orvik-installer program
#   SEAL          the orvik-bundle-seal program
#   MANIFEST      the collection.json to ship
#   PAYLOAD_LIST  one bundle per line: format, name, identifier, layout,
#                 source, package type (tab-separated)
#   VERSION       every bundle's version
cmake_minimum_required(VERSION 3.22)

foreach(required OUT INSTALLER SEAL MANIFEST PAYLOAD_LIST VERSION)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "AssembleFixture.cmake: ${required} is missing")
  endif()
endforeach()

file(REMOVE_RECURSE "${OUT}")
set(resources "${OUT}/Contents/Resources")
file(MAKE_DIRECTORY "${OUT}/Contents/MacOS" "${resources}")
file(COPY "${INSTALLER}" DESTINATION "${OUT}/Contents/MacOS")
file(COPY "${MANIFEST}" DESTINATION "${resources}")

file(STRINGS "${PAYLOAD_LIST}" lines)
foreach(line IN LISTS lines)
  string(REPLACE "\t" ";" fields "${line}")
  list(GET fields 0 format)
  list(GET fields 1 name)
  list(GET fields 2 id)
  list(GET fields 3 layout)
  list(GET fields 4 source)
  list(GET fields 5 package_type)
  get_filename_component(source "${source}" ABSOLUTE)
  set(bundle "${resources}/Payload/${format}/${name}")
  get_filename_component(product "${name}" NAME_WE)

  set(keys "")
  if(layout STREQUAL "bundle")
    file(MAKE_DIRECTORY "${bundle}")
    file(COPY "${source}/" DESTINATION "${bundle}")
  elseif(layout STREQUAL "resources")
    file(COPY "${source}" DESTINATION "${bundle}/Contents/Resources")
  elseif(layout STREQUAL "executable")
    file(COPY "${source}" DESTINATION "${bundle}/Contents/MacOS")
    get_filename_component(executable "${source}" NAME)
    set(keys "CFBundleExecutable=${executable}")
  else()
    message(FATAL_ERROR "AssembleFixture.cmake: unknown layout ${layout} for ${name}")
  endif()

  execute_process(
    COMMAND "${SEAL}" "${bundle}"
      "CFBundleIdentifier=${id}"
      "CFBundleName=${product}"
      "CFBundleShortVersionString=${VERSION}"
      "CFBundleVersion=${VERSION}"
      "CFBundlePackageType=${package_type}"
      "CFBundleInfoDictionaryVersion=6.0"
      ${keys}
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "AssembleFixture.cmake: sealing ${bundle} failed")
  endif()
endforeach()
