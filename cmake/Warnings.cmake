# Our own targets build warning-free; third-party headers stay outside these flags.
function(talvixid_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wformat=2 -Werror=format -Werror)
endfunction()
