# Warnings as errors on our own targets only; generated and third-party code is left alone.
function(zelko_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()
