# What the editor needs beside a plug-in binary: the web view host program
# and the page folder "project", which the resource provider serves. They
# are copied after each link, and a change to either relinks the binary.
#   orvik_copy_editor_files(<target>...)
function(orvik_copy_editor_files)
  file(GLOB_RECURSE pages CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/editor/project/*")
  foreach(target IN LISTS ARGN)
    set(bundle FALSE)
    if(APPLE)
      get_target_property(bundle ${target} BUNDLE)
    endif()
    if(bundle)
      set(destination "$<TARGET_BUNDLE_CONTENT_DIR:${target}>/Resources")
    else()
      set(destination "$<TARGET_FILE_DIR:${target}>")
    endif()
    add_dependencies(${target} orvik-webview)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${ORVIK_WEBVIEW_FILE} ${pages})
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E copy_if_different "${ORVIK_WEBVIEW_FILE}" "$<TARGET_FILE_DIR:${target}>"
      COMMAND ${CMAKE_COMMAND} -E copy_directory "${PROJECT_SOURCE_DIR}/editor/project" "${destination}/project"
      VERBATIM)
  endforeach()
endfunction()
