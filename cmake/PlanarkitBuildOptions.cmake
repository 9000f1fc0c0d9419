# planarkit_target_options(<target>): the compile and link settings every target of this project shares.
# Applied per target so that nothing leaks into CMAKE_CXX_FLAGS or into the targets of a consumer.
function(planarkit_target_options target)
  target_compile_features(${target} PUBLIC cxx_std_17)
  set_target_properties(${target} PROPERTIES CXX_EXTENSIONS OFF)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  if(PLANARKIT_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  if(PLANARKIT_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer
                                             -fno-sanitize-recover=undefined)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
endfunction()
