# Adds DIR when it has a CMakeLists.txt, so that a part of the tree can be
# built before its neighbours exist.
function(pellory_add_subdirectory_if_exists dir)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
    add_subdirectory(${dir})
  endif()
endfunction()

# Adds every immediate subdirectory that has a CMakeLists.txt, in name order.
function(pellory_add_all_subdirectories)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# pellory_add_test(NAME n SOURCES ... LIBS ... LABELS ... [TIMEOUT s])
# TIMEOUT (default 120 s) is multiplied by PELLORY_TEST_TIMEOUT_SCALE.
# One GoogleTest executable; its cases are discovered when CTest runs
# (not at build time, which would need a display and services).
function(pellory_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  if(PELLORY_TEST_TIMEOUT_SCALE)
    math(EXPR T_TIMEOUT "${T_TIMEOUT} * ${PELLORY_TEST_TIMEOUT_SCALE}")
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE pellory_test_support ${T_LIBS})
  # Test discovery flattens its property list, so a list value such as two
  # labels would swallow the properties after it. The labels are therefore
  # set by a script CTest runs after the discovered tests are known.
  gtest_discover_tests(${T_NAME}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
  # A list in ENVIRONMENT does not survive test discovery either, so the test
  # main sets these two.
  if(T_LABELS)
    set(labels_script "${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_labels.cmake")
    file(WRITE "${labels_script}"
      "if(DEFINED ${T_NAME}_TESTS)\n"
      "  set_tests_properties(\${${T_NAME}_TESTS} PROPERTIES LABELS \"${T_LABELS}\")\n"
      "else()\n"
      "  set_tests_properties(${T_NAME}_NOT_BUILT PROPERTIES LABELS \"${T_LABELS}\")\n"
      "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels_script}")
  endif()
endfunction()
