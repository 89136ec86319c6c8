# Warnings for the project's own targets: on, and errors when asked.
function(project_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
    -Wno-sign-conversion $<$<BOOL:${WARNINGS_AS_ERRORS}>:-Werror>)
endfunction()

# The programs: warnings, debug symbols (the packages ship them in a
# companion package, so that a crash on a board has names; compressed, a
# third of the size, which gdb reads as they are), full RELRO (the dynamic
# linker resolves every symbol at start and then seals the tables that hold
# them), and the sanitizers in a SANITIZE build.
function(project_options target)
  project_warnings(${target})
  target_compile_options(${target} PRIVATE -g -gz)
  target_link_options(${target} PRIVATE -gz -Wl,-z,relro,-z,now)
  if(SANITIZE)
    target_compile_options(${target} PRIVATE ${SANITIZER_FLAGS})
    target_link_options(${target} PRIVATE ${SANITIZER_LINK_FLAGS})
  endif()
endfunction()
