# Configures the tiny project nine ways: the layered one must configure; an
# upward link, an unplaced library, an upward include (quoted, relative to the including file or in angle brackets, also from a component
# library in a sub-folder to the library of the folder above it, and between two libraries in sibling sub-folders
# above their folder's own) and folders that include one another in a cycle must each fail naming the fault.
function(configure_case name expect_ok expect_text)
  set(dir ${BINARY}/${name})
  file(REMOVE_RECURSE ${dir})
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${dir} ${ARGN}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(expect_ok AND NOT rc EQUAL 0)
    message(FATAL_ERROR "${name}: the layered project failed to configure:\n${err}")
  endif()
  if(NOT expect_ok AND rc EQUAL 0)
    message(FATAL_ERROR "${name}: configured although it breaks the layers")
  endif()
  if(expect_text AND NOT err MATCHES "${expect_text}")
    message(FATAL_ERROR "${name}: the failure does not say \"${expect_text}\":\n${err}")
  endif()
endfunction()

configure_case(layered TRUE "")
configure_case(upward FALSE "qm_low \\(layer 0, bottom\\) links qm_high \\(layer 1, top\\)" -DUPWARD=ON)
configure_case(unplaced FALSE "qm_stray has no layer" -DUNPLACED=ON)
configure_case(upward_include FALSE
               "low/low.cc of qm_low \\(layer 0, bottom\\) includes high/high.h of qm_high \\(layer 1, top\\)"
               -DUPWARD_INCLUDE=ON)
configure_case(upward_angle_include FALSE
               "low/low.cc of qm_low \\(layer 0, bottom\\) includes high/high.h of qm_high \\(layer 1, top\\)"
               -DUPWARD_ANGLE_INCLUDE=ON)
configure_case(upward_relative_include FALSE
               "low/low.cc of qm_low \\(layer 0, bottom\\) includes high/high.h of qm_high \\(layer 1, top\\)"
               -DUPWARD_RELATIVE_INCLUDE=ON)
configure_case(part_upward_include FALSE
               "whole/part/part.cc of qm_whole_part \\(layer 1, top\\) includes whole/whole.h of qm_whole \\(layer 2, whole\\)"
               -DPART_UPWARD_INCLUDE=ON)
configure_case(sibling_upward_include FALSE
               "core/render/render.cc of qm_core_render \\(layer 1, top\\) includes core/edit/edit.h of qm_core_edit \\(layer 2, whole\\)"
               -DSIBLING_UPWARD_INCLUDE=ON)
configure_case(folder_cycle FALSE
               "folders include one another in a cycle, (low -> high -> low|high -> low -> high) \\(.*low/upper/upper.cc includes high/high.h"
               -DFOLDER_CYCLE=ON)
