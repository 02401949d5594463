# Fails when a source includes a folder above its own: the engine and the
# module cores know nothing of the processor, and the processor nothing of
# the request layer (host/, whose files define its request members) or the
# editor (which the deliverables' entry points in plugin/entry give it).
#   cmake -DROOT=<source tree> -P SourceLayering.cmake

set(rules
  "engine|plugin/"
  "Core|plugin/"
  "engine|editor/"
  "Core|editor/"
  "plugin|editor/"
  "engine|host/"
  "Core|host/"
  "plugin|host/")
set(exempt "^plugin/entry/")

set(found "")
foreach(rule IN LISTS rules)
  string(REPLACE "|" ";" parts "${rule}")
  list(GET parts 0 folder)
  list(GET parts 1 above)
  file(GLOB_RECURSE sources RELATIVE "${ROOT}" "${ROOT}/${folder}/*.h" "${ROOT}/${folder}/*.cpp")
  foreach(source IN LISTS sources)
    if(source MATCHES "${exempt}")
      continue()
    endif()
    file(STRINGS "${ROOT}/${source}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]${above}")
    foreach(line IN LISTS lines)
      string(APPEND found "\n  ${source}: ${line}")
    endforeach()
  endforeach()
endforeach()

if(found)
  message(FATAL_ERROR "Includes of a folder above the including one:${found}")
endif()
