# The options every target of ours is compiled with: warnings (errors in CI) and the sanitizers
# of the preset. Set per target, so that third-party code added by find_package keeps its own.
function(pw_compile_options target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
                                           -Wcast-align -Woverloaded-virtual -Wconversion -Wnull-dereference)
  # The units that run an Asio loop (io_context::run) get Boost.Asio's scheduler inlined, where
  # g++ 12 at -O2 reports a null dereference on paths that cannot be taken (the executor's
  # operator== and compensating_work_started): only there is the warning off.
  get_target_property(sources ${target} SOURCES)
  foreach(source IN LISTS sources)
    if(source MATCHES "(app/check_steps|choices/choice_outbox|redis/client|salesforce/session|support/curl_multi|teams/outbox|web/listener|web/metrics_listener|web/server|record_exchange)\\.cpp$")
      set_property(SOURCE ${source} TARGET_DIRECTORY ${target} APPEND PROPERTY COMPILE_OPTIONS -Wno-null-dereference)
    endif()
  endforeach()
  # g++ 12 takes the frames of Asio's coroutines, allocated by Asio's recycling allocator and
  # freed by its matching operator delete, for a mismatched pair once it inlines both.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-mismatched-new-delete)
  endif()
  if(PW_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  if(PW_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=${PW_SANITIZE} -fno-omit-frame-pointer
                                             -fno-sanitize-recover=all)
    target_link_options(${target} PRIVATE -fsanitize=${PW_SANITIZE})
    # clang 14 cannot emit UBSan's function-type check for coroutines ("Cannot represent a
    # difference across sections"), which the page flows are: every other check stays.
    if(PW_SANITIZE MATCHES "undefined" AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
      target_compile_options(${target} PRIVATE -fno-sanitize=function)
    endif()
    if(PW_SANITIZE MATCHES "thread")
      # g++ warns that Asio's fences are invisible to ThreadSanitizer; the concurrency tests that
      # run flows on Asio loops pass under it all the same (their threads meet through mutexes).
      target_compile_options(${target} PRIVATE -Wno-tsan)
    endif()
  endif()
endfunction()
