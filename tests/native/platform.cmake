# The Linux process layer: spawn, Child, process list, job binding, files.
set(TENVAR_PLATFORM_FIXTURES ${PROJECT_SOURCE_DIR}/tests/fixtures/platform)

# A child whose behaviour its arguments choose, and a stand-in application that
# binds a job-ready child.
add_executable(platform_child ${TENVAR_PLATFORM_FIXTURES}/platform_child.cpp)
target_link_libraries(platform_child PRIVATE tenvar_platform tenvar_warnings)
add_executable(platform_job_parent ${TENVAR_PLATFORM_FIXTURES}/job_parent.cpp)
target_link_libraries(platform_job_parent PRIVATE tenvar_platform tenvar_warnings)

tenvar_native_test(platform_process_test
  SOURCES platform_process_test.cpp platform_process_list_test.cpp platform_job_test.cpp
          platform_file_test.cpp
  LIBS tenvar_platform
  LOCK proxy-client)
target_include_directories(platform_process_test PRIVATE ${TENVAR_PLATFORM_FIXTURES})
target_compile_definitions(platform_process_test PRIVATE
  PLATFORM_CHILD_PATH="$<TARGET_FILE:platform_child>"
  PLATFORM_JOB_PARENT_PATH="$<TARGET_FILE:platform_job_parent>")
add_dependencies(platform_process_test platform_child platform_job_parent)
