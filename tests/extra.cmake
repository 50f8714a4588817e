# Test-only plugins for the loader and frame tests, and what those tests need besides.

# The fixture plugin: a small C plugin the tests steer through its exported settings. It lies
# in a plugin folder of its own, below the build tree.
set(FIXTURE_PLUGIN_DIR ${CMAKE_BINARY_DIR}/test-fixtures/plugins/fixture)
add_library(fixture_plugin MODULE ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/fixture_plugin.c)
target_include_directories(fixture_plugin PRIVATE ${PROJECT_SOURCE_DIR}/host ${CMAKE_CURRENT_SOURCE_DIR}/fixtures)
target_compile_options(fixture_plugin PRIVATE -Wall -Wextra)
if(REGROUP_SANITIZE)
  # Its faults are on purpose: the sanitizer must let them happen rather than stop at them.
  target_compile_options(fixture_plugin PRIVATE -fno-sanitize=null,integer-divide-by-zero)
endif()
set_target_properties(fixture_plugin PROPERTIES
  PREFIX ""
  SUFFIX ".so"
  C_VISIBILITY_PRESET hidden
  LIBRARY_OUTPUT_DIRECTORY ${FIXTURE_PLUGIN_DIR})

foreach(src ${TEST_SOURCES})
  get_filename_component(name ${src} NAME_WE)
  if(name MATCHES "^(loader|frame)_")
    add_dependencies(${name} fixture_plugin)
    target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/fixtures)
    target_compile_definitions(${name} PRIVATE
      FIXTURE_PLUGIN_DIR="${FIXTURE_PLUGIN_DIR}"
      FIXTURE_PLUGIN_LIBRARY="$<TARGET_FILE:fixture_plugin>")
  endif()
endforeach()

# A library without c4d_main, for the loader's refusal.
add_library(fixture_no_entry MODULE ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/no_entry.c)
set_target_properties(fixture_no_entry PROPERTIES
  PREFIX ""
  SUFFIX ".so"
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/test-fixtures/no-entry)
foreach(src ${TEST_SOURCES})
  get_filename_component(name ${src} NAME_WE)
  if(name MATCHES "^loader_")
    add_dependencies(${name} fixture_no_entry)
    target_compile_definitions(${name} PRIVATE
      FIXTURE_NO_ENTRY_LIBRARY="$<TARGET_FILE:fixture_no_entry>")
  endif()
endforeach()

# The batch plugin: a command that changes nothing, or crashes or hangs where a scene asks it
# to, for the runs over many files. A plugin folder of its own, with an icon beside it; and a
# build of it that stays loaded once loaded, in a folder of its own too.
function(add_batch_plugin target folder)
  add_library(${target} MODULE ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/batch_plugin.c)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/host)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(REGROUP_SANITIZE)
    target_compile_options(${target} PRIVATE -fno-sanitize=null)
  endif()
  set_target_properties(${target} PROPERTIES
    PREFIX ""
    SUFFIX ".so"
    C_VISIBILITY_PRESET hidden
    LIBRARY_OUTPUT_DIRECTORY ${folder})
  add_dependencies(${target} plugin_folder)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy ${REGROUP_PLUGIN_DIR}/res/icon.tif ${folder}/icon.tif)
  if(TARGET gltf_batch_test)
    add_dependencies(gltf_batch_test ${target})
  endif()
endfunction()
add_batch_plugin(batch_plugin ${CMAKE_BINARY_DIR}/test-fixtures/plugins-batch/batch)
add_batch_plugin(batch_plugin_stays ${CMAKE_BINARY_DIR}/test-fixtures/plugins-stays/stays)
target_compile_definitions(batch_plugin_stays PRIVATE BATCH_STAYS_LOADED)
target_link_options(batch_plugin_stays PRIVATE -Wl,-z,nodelete)
if(TARGET gltf_batch_test)
  target_compile_definitions(gltf_batch_test PRIVATE
    BATCH_PLUGIN_DIR="${CMAKE_BINARY_DIR}/test-fixtures/plugins-batch"
    STAYING_PLUGIN_DIR="${CMAKE_BINARY_DIR}/test-fixtures/plugins-stays")
endif()
